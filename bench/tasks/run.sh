#!/bin/sh
# The scheduler's CPU time while idle and with one paused task, and its
# throughput of one-step tasks (queue -> run -> callback) beside a plain
# two-queue reference in the same run. Builds the optimised configuration into
# build/release. Arguments: tasks per round (20000), rounds (9).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j6 --target tasks_bench > "$root/build/release/tasks_bench_build.log" ||
  { cat "$root/build/release/tasks_bench_build.log"; exit 1; }
exec "$root/build/release/bench/tasks/tasks_bench" "$@"
