#!/bin/sh
# A page call answered at once, page -> launcher -> page, through the real
# DevTools host, the launcher's bridge and its call table; beside it, in the
# same run and in alternating slices, the bare protocol round trip that every
# bridge call rides on. Builds the optimised configuration into build/release.
# Usage: run.sh [calls per round [rounds [calls per slice]]]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target host_bridge_bench > "$root/build/release/host_bench_build.log" ||
  { cat "$root/build/release/host_bench_build.log"; exit 1; }
exec "$root/build/release/bench/host/host_bridge_bench" "$@"
