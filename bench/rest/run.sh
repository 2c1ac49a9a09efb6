#!/usr/bin/env bash
# Many concurrent 1 MiB GETs through the request pump, beside curl with the
# same concurrency against the same simulator, in one run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target rest_pump_bench >/dev/null
exec build/release/bench/rest/rest_pump_bench "$@"
