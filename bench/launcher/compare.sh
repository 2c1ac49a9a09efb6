#!/bin/sh
# The installed launcher beside a plain headless Chromium showing the same
# page with the same switches, in alternating rounds of one run (compare.js):
# start to the first painted sign-in screen, PSS after a minute idle, idle CPU
# with the field focused and with the window not focused. Builds the optimised
# configuration into build/release.
# Usage: compare.sh [ROUNDS [IDLE_SECONDS [CPU_SECONDS]]]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target QuorinLauncher QuorinHelper QuorinReporter shell_loc_pack_maker host_page_pack \
  > "$build/launcher_bench_build.log" || { cat "$build/launcher_bench_build.log"; exit 1; }
exec node "$root/bench/launcher/compare.js" "$root" "$build" "$@"
