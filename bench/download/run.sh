#!/usr/bin/env bash
# A whole branch download (fetch, decode, verify, write) beside curl --parallel
# fetching the same chunk URLs to /dev/null, against the same simulator in one
# run, with the download's peak resident memory and the process's CPU while a
# download is paused.
# usage: bench/download/run.sh [MiB of content, 1-8192] [files]
#        bench/download/run.sh              1, 2 and 4 GiB, about 1.5 files per MiB
# Each size runs in its own process; its folder (the simulator's catalogue and
# the downloaded copies) is deleted when it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j 3 --target download_bench >/dev/null
run() {
  echo "== $1 MiB in $2 files; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  build/bench/bench/download/download_bench "$1" "$2"
}
if (($# > 0)); then
  run "$1" "${2:-256}"
else
  run 1024 1536
  run 2048 3072
  run 4096 6144
fi
