#!/bin/sh
# The installed launcher's start under load: every core busy (stress-ng, one
# CPU worker per core), then STARTS starts in a row, each to the first frame
# of its page painted into its window (start-soak.js). Prints the starts that
# did not draw within BOUND seconds and the slowest start; ends with 1 when
# any did not. Builds the optimised configuration into build/release.
# Usage: start-soak.sh [STARTS [BOUND]] [launcher switch...]   (50 starts, 15 s)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j5 --target QuorinLauncher QuorinHelper QuorinReporter shell_loc_pack_maker host_page_pack \
  > "$build/launcher_soak_build.log" || { cat "$build/launcher_soak_build.log"; exit 1; }
command -v stress-ng >/dev/null || { echo "start-soak: stress-ng is needed (Debian package stress-ng)" >&2; exit 1; }
stress-ng --cpu 0 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || :' EXIT INT TERM
status=0
node "$root/bench/launcher/start-soak.js" "$root" "$build" "$@" || status=$?
exit "$status"
