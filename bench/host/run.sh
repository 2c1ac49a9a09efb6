#!/bin/sh
# A page call answered at once, page -> launcher -> page, through the real
# DevTools host, the launcher's bridge and its call table; beside it, in the
# same run, the host's bare bridge round trip and the bare protocol round trip
# (bench/browser). Builds the optimised configuration into build/release.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j4 --target host_bridge_bench browser_bridge_bench \
  > "$root/build/release/host_bench_build.log" || { cat "$root/build/release/host_bench_build.log"; exit 1; }
"$root/build/release/bench/host/host_bridge_bench" "$@"
exec "$root/build/release/bench/browser/browser_bridge_bench" "$@"
