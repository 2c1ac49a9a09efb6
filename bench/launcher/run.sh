#!/bin/sh
# The installed launcher against the local platform's demo catalogue in a
# virtual display: start to the page's first painted frame, then memory after
# a minute idle and CPU over the half minute after it (measure.js). Builds
# the optimised configuration into build/release.
# Usage: run.sh [IDLE_SECONDS [CPU_SECONDS]] [launcher switch...], e.g. -usesoftwarerendering
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j5 --target QuorinLauncher QuorinHelper QuorinReporter shell_loc_pack_maker host_page_pack \
  > "$build/launcher_bench_build.log" || { cat "$build/launcher_bench_build.log"; exit 1; }
exec node "$root/bench/launcher/measure.js" "$root" "$build" "$@"
