#!/bin/sh
# Page calls answered at once, page to host to page, through the real
# DevTools host and headless Chromium; beside it, in the same run, the bare
# protocol round trip (one script evaluation, host to page to host) that every
# bridge call rides on. Builds the optimised configuration into build/release.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target browser_bridge_bench > "$root/build/release/browser_bench_build.log" ||
  { cat "$root/build/release/browser_bench_build.log"; exit 1; }
exec "$root/build/release/bench/browser/browser_bridge_bench" "$@"
