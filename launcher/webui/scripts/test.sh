#!/usr/bin/env bash
# The page's checks: two builds give the same bytes, then the unit tests and
# the end-to-end tests in Chromium. Run by scripts/test after scripts/setup.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
status=0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
node build/build.js "$tmp/a" >/dev/null
node build/build.js "$tmp/b" >/dev/null
if cmp -s "$tmp/a/build.txt" "$tmp/b/build.txt" && diff -r "$tmp/a" "$tmp/b" >/dev/null; then
  echo "page build: deterministic ($(wc -l <"$tmp/a/build.txt") files, build.txt $(md5sum "$tmp/a/build.txt" | cut -c1-32))"
else
  echo "page build: two builds differ" >&2
  status=1
fi
node build/build.js >/dev/null

node --test test/unit/ || status=1
node --test test/e2e/ || status=1
exit $status
