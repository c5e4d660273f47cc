#!/usr/bin/env bash
# make-dist.sh: builds the release download dist/kelvane-modules-VERSION-win32.zip from the commit
# checked out: the seven Windows DLLs, README.txt, LICENSE, CHANGELOG.md, the manual in HTML and
# SHA256SUMS, in one folder kelvane-modules-VERSION-win32/.
#
# VERSION is the project version in CMakeLists.txt; CHANGELOG.md must have an entry for it. The zip is
# reproducible: the DLLs carry no build path and no time stamp, and every entry has the time of the
# last commit, fixed permissions and a sorted place in the archive.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
modules=(rescaler voltstofreq svfilter stepsequencer bpmclock granulator waveplayer)

version=$(tools/project-version.sh)
if ! grep -qE "^## \[?$version\]?( |$)" CHANGELOG.md; then
  echo "make-dist: CHANGELOG.md has no entry \"## $version\" for the project version $version" >&2
  exit 1
fi
if ! epoch=$(git log -1 --format=%ct 2>/dev/null) || [ -z "$epoch" ]; then
  echo "make-dist: needs a git checkout (the entries' time is the last commit's)" >&2
  exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "make-dist: note: the work tree has uncommitted changes; the zip is built from them, with the time of the last commit" >&2
fi
export SOURCE_DATE_EPOCH=$epoch

name=kelvane-modules-$version-win32
echo "== building the DLLs (win32)"
tools/configure-preset.sh win32 >/dev/null
cmake --build build/win32 -j "$jobs" --target "${modules[@]}" >/dev/null

stage=build/dist/$name
rm -rf build/dist
mkdir -p "$stage"
for m in "${modules[@]}"; do
  cp "build/win32/plugins/$m.dll" "$stage/"
done
cp LICENSE CHANGELOG.md "$stage/"
# README.txt for Windows users: CRLF line ends.
sed "s/@VERSION@/$version/g; s/\$/\r/" tools/dist/README.txt.in >"$stage/README.txt"
echo "== rendering the manual"
tools/render-manual.sh "$stage/manual"

(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)

# Fixed metadata: permissions and the last commit's time on every file and folder.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
find "$stage" -exec touch -h -d "@$epoch" {} +

mkdir -p dist
zip_path=$root/dist/$name.zip
rm -f "$zip_path"
(cd build/dist && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$zip_path" -@)

echo
echo "make-dist: dist/$name.zip"
echo "  size:    $(stat -c %s "$zip_path") bytes"
echo "  sha256:  $(sha256sum "$zip_path" | cut -d' ' -f1)"
echo "  files:   $(unzip -Z1 "$zip_path" | wc -l)"
