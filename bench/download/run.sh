#!/usr/bin/env bash
# The download road side by side, content served by Debian's nginx: the
# library against curl --parallel (to /dev/null and to disk) and a same-work
# reference, random content and slices of real binaries, alternating rounds;
# the pump thread's CPU per GiB beside curl's, peak memory, a paused download.
# usage: bench/download/run.sh [--random-mib N] [--binary-mib N] [--rounds N] [--skip-server-check] [--threads]
#        (defaults: 4096 MiB of each, 5 rounds; see compare.py)
# Everything it makes lives in one temporary folder, deleted when it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
scripts/setup
# nginx serves the content; installed the way scripts/setup installs packages.
if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q 'install ok installed' &&
   ! dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'install ok installed'; then
  echo "bench: installing nginx"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends nginx >/dev/null
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 6 --target download_bench download_reference >/dev/null
exec python3 bench/download/compare.py --build build/release "$@"
