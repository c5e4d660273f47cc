#!/usr/bin/env bash
# check-reproducible.sh [COMMIT]: builds the release zip twice, each time with `make dist` in a fresh
# clone of COMMIT (default HEAD; uncommitted changes are not part of it), in two folders of different
# names and depths, with different umasks and time zones, and fails unless the two zips are
# byte-identical and no DLL contains the path of the clone it was built in.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}") || exit 1
jobs=${JOBS:-$(nproc)}
work=$root/build/reproducible
rm -rf "$work"
mkdir -p "$work" || exit 1
clones=("$work/a" "$work/second/clone-with-a-longer-name")
umasks=(022 077)
zones=(UTC Pacific/Auckland)

zips=()
for i in 0 1; do
  dir=${clones[$i]}
  echo "== clone $((i + 1)): $dir (umask ${umasks[$i]}, TZ=${zones[$i]})"
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-local "$root" "$dir" && git -C "$dir" checkout -q "$commit" || exit 1
  if ! (umask "${umasks[$i]}" && cd "$dir" && TZ=${zones[$i]} make JOBS="$jobs" dist >"$work/dist-$i.log" 2>&1); then
    tail -n 30 "$work/dist-$i.log" >&2
    echo "check-reproducible: make dist failed in $dir (log: $work/dist-$i.log)" >&2
    exit 1
  fi
  zip=$(ls "$dir"/dist/*.zip) || exit 1
  zips+=("$zip")
  for dll in "$dir"/build/dist/*/*.dll; do
    if grep -q -a -F "$dir" "$dll"; then
      echo "check-reproducible: $(basename "$dll") contains its build folder $dir" >&2
      exit 1
    fi
  done
  echo "   $(basename "$zip"): $(stat -c %s "$zip") bytes, sha256 $(sha256sum "$zip" | cut -d' ' -f1)"
done

if cmp -s "${zips[0]}" "${zips[1]}"; then
  echo "check-reproducible: the two zips are byte-identical; no DLL contains its build folder"
  rm -rf "$work"
  exit 0
fi
echo "check-reproducible: the zips differ:" >&2
mkdir -p "$work/unpacked/0" "$work/unpacked/1"
unzip -q "${zips[0]}" -d "$work/unpacked/0"; unzip -q "${zips[1]}" -d "$work/unpacked/1"
diff -rq "$work/unpacked/0" "$work/unpacked/1" >&2
zipinfo -v "${zips[0]}" >"$work/zipinfo-0.txt"; zipinfo -v "${zips[1]}" >"$work/zipinfo-1.txt"
diff "$work/zipinfo-0.txt" "$work/zipinfo-1.txt" | head -n 20 >&2
exit 1
