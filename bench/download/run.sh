#!/usr/bin/env bash
# A whole branch download (fetch, decode, verify, write) beside curl --parallel
# fetching the same chunk URLs to /dev/null, against the same simulator in one
# run, with the download's peak resident memory.
# usage: bench/download/run.sh [MiB of content, at most 1024] [files]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 4 --target download_bench >/dev/null
exec build/release/bench/download/download_bench "$@"
