#!/usr/bin/env bash
# check-reproducible.sh [COMMIT]: builds the release zips (the download and its symbols) twice, each
# time with `make dist` in a fresh clone of COMMIT (default HEAD; uncommitted changes are not part of
# it), in two folders of different names and depths, with different umasks and time zones, and fails
# unless each zip is byte-identical to its twin and no DLL or symbol file contains the path of the
# clone it was built in.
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

zips=()  # the first clone's zips, then the second's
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
  built=("$dir"/dist/*.zip)
  [ ${#built[@]} -eq 2 ] && [ -f "${built[0]}" ] || { echo "check-reproducible: make dist in $dir did not write two zips" >&2; exit 1; }
  zips+=("${built[@]}")
  for dll in "$dir"/build/dist/*/*.dll "$dir"/build/dist/*/*.dll.debug; do
    if grep -q -a -F "$dir" "$dll"; then
      echo "check-reproducible: $(basename "$dll") contains its build folder $dir" >&2
      exit 1
    fi
  done
  for zip in "${built[@]}"; do
    echo "   $(basename "$zip"): $(stat -c %s "$zip") bytes, sha256 $(sha256sum "$zip" | cut -d' ' -f1)"
  done
done

differ=0
for k in 0 1; do
  a=${zips[$k]} b=${zips[$((k + 2))]}
  [ "$(basename "$a")" = "$(basename "$b")" ] && cmp -s "$a" "$b" && continue
  differ=1
  echo "check-reproducible: $(basename "$a") and $(basename "$b") differ:" >&2
  mkdir -p "$work/unpacked/$k/0" "$work/unpacked/$k/1"
  unzip -q "$a" -d "$work/unpacked/$k/0"; unzip -q "$b" -d "$work/unpacked/$k/1"
  diff -rq "$work/unpacked/$k/0" "$work/unpacked/$k/1" >&2
  zipinfo -v "$a" >"$work/zipinfo-$k-0.txt"; zipinfo -v "$b" >"$work/zipinfo-$k-1.txt"
  diff "$work/zipinfo-$k-0.txt" "$work/zipinfo-$k-1.txt" | head -n 20 >&2
done
if [ $differ -eq 0 ]; then
  echo "check-reproducible: both zips are byte-identical to their twins; no DLL or symbol file contains its build folder"
  rm -rf "$work"
  exit 0
fi
exit 1
