#!/usr/bin/env bash
# The request pump beside curl --parallel at the same concurrency against the
# same simulator, in one run: HTTPS and plain HTTP, 1 MiB and 4 KiB bodies,
# alternating rounds, each pair one ratio (min, median and max printed).
# usage: bench/rest/run.sh [rounds] [concurrency]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target rest_pump_bench >/dev/null
exec build/release/bench/rest/rest_pump_bench "$@"
