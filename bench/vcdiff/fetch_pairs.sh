#!/usr/bin/env bash
# Fetches two versions of a few Debian packages and pulls one large file out of
# each, as real version pairs for the benchmark: <dir>/<case>.from (older) and
# <case>.to (newer). The packages are kept in <dir>/debs and not fetched again.
# The files are fetched, never committed.
# A package with only one version in the archive is left out with a note.
#   fetch_pairs.sh <dir>
set -euo pipefail
dir=$1
mkdir -p "$dir/debs"

# case, package, file inside it
pairs=(
  "libcrypto libssl3 usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "postgres postgresql-15 usr/lib/postgresql/15/bin/postgres"
  "libjvm openjdk-17-jre-headless usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so"
  "mariadbd mariadb-server-core usr/sbin/mariadbd"
  "libnode libnode108 usr/lib/x86_64-linux-gnu/libnode.so.108"
  "jmodules openjdk-17-jre-headless usr/lib/jvm/java-17-openjdk-amd64/lib/modules"
)

# The .deb of package=version, downloaded once; its path on stdout.
fetch() {
  local into="$dir/debs/$1/$2"
  if ! compgen -G "$into/*.deb" >/dev/null; then
    mkdir -p "$into"
    (cd "$into" && apt-get download -qq "$1=$2" 2>/dev/null) || return 1
  fi
  compgen -G "$into/*.deb" | head -n1
}

: >"$dir/pairs.txt"
for line in "${pairs[@]}"; do
  read -r name pkg path <<<"$line"
  # The archive's versions of the package, oldest first.
  mapfile -t versions < <(apt-cache madison "$pkg" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
    sort -u | sort -V)
  if ((${#versions[@]} < 2)); then
    echo "fetch_pairs: $pkg has ${#versions[@]} version(s) in the archive; $name left out (apt-get update?)" >&2
    continue
  fi
  old=${versions[0]} new=${versions[${#versions[@]} - 1]}
  if [ -s "$dir/$name.from" ] && [ -s "$dir/$name.to" ] && grep -qxF "$name $pkg $old $new" "$dir/versions" 2>/dev/null; then
    echo "$name $pkg $old $new" >>"$dir/pairs.txt"
    continue
  fi
  ok=1
  for side in from to; do
    version=$old
    [ "$side" = to ] && version=$new
    deb=$(fetch "$pkg" "$version") || { ok=0; break; }
    tmp=$(mktemp -d)
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" "./$path" 2>/dev/null || true
    if [ -s "$tmp/$path" ]; then mv "$tmp/$path" "$dir/$name.$side"; else ok=0; fi
    rm -rf "$tmp"
    ((ok)) || break
  done
  if ((ok)); then
    echo "$name $pkg $old $new" >>"$dir/pairs.txt"
    grep -vx "$name .*" "$dir/versions" 2>/dev/null >"$dir/versions.new" || true
    echo "$name $pkg $old $new" >>"$dir/versions.new"
    mv "$dir/versions.new" "$dir/versions"
  else
    echo "fetch_pairs: could not fetch $pkg $old and $new; $name left out" >&2
  fi
done
