#!/usr/bin/env bash
# make-dist.sh: builds the release downloads from the commit checked out:
#   dist/kelvane-modules-VERSION-win32.zip          the seven Windows DLLs (stripped), README.txt,
#                                                   LICENSE.txt, CHANGELOG.txt (Windows line ends),
#                                                   the manual in HTML and SHA256SUMS, in one folder
#                                                   kelvane-modules-VERSION-win32/
#   dist/kelvane-modules-VERSION-win32-symbols.zip  NAME.dll.debug for each DLL (the symbols the
#                                                   stripped DLLs point to, for reading crash reports)
#
# VERSION is the project version in CMakeLists.txt. CHANGELOG.md must have a dated entry for it
# ("## VERSION — YYYY-MM-DD"), and no entry may be marked unreleased. The work tree must be clean:
# no uncommitted or untracked files in what the downloads are built from. With ALLOW_DIRTY=1 a dirty
# tree is built anyway, into zips named ...-dirty-win32.zip, so that they cannot pass for the release.
#
# The zips are reproducible: the DLLs carry no build path and no time stamp, and every entry has the
# time of the last commit, fixed permissions and a sorted place in the archive.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
mapfile -t modules < <(grep -E '^[a-z0-9]+$' "$root/modules.txt")
# What the downloads are built from.
shipped=(CMakeLists.txt CMakePresets.json cmake modulekit modules.txt "${modules[@]}" docs tools LICENSE CHANGELOG.md)

version=$(tools/project-version.sh)
entry=$(grep -E "^## \[?$version\]?( |$)" CHANGELOG.md || true)
if [ -z "$entry" ]; then
  echo "make-dist: CHANGELOG.md has no entry \"## $version — YYYY-MM-DD\" for the project version $version" >&2
  exit 1
fi
if grep -qiE '^## .*unreleased' CHANGELOG.md; then
  echo "make-dist: CHANGELOG.md has an entry marked unreleased:" >&2
  grep -iE '^## .*unreleased' CHANGELOG.md | sed 's/^/  /' >&2
  echo "  give it its version and date (or remove it) before building a release" >&2
  exit 1
fi
if ! echo "$entry" | grep -qE '[0-9]{4}-[0-9]{2}-[0-9]{2}'; then
  echo "make-dist: the CHANGELOG.md entry for $version has no date: \"$entry\"" >&2
  echo "  write it as \"## $version — YYYY-MM-DD\"" >&2
  exit 1
fi
if ! epoch=$(git log -1 --format=%ct 2>/dev/null) || [ -z "$epoch" ]; then
  echo "make-dist: needs a git checkout (the entries' time is the last commit's)" >&2
  exit 1
fi
suffix=
dirty=$(git status --porcelain --untracked-files=all -- "${shipped[@]}")
if [ -n "$dirty" ]; then
  if [ "${ALLOW_DIRTY:-0}" != 1 ]; then
    echo "make-dist: the work tree has uncommitted or untracked files in what the release is built from:" >&2
    echo "$dirty" | head -n 20 | sed 's/^/  /' >&2
    echo "  commit them (or remove them) first; ALLOW_DIRTY=1 builds a zip named -dirty from them" >&2
    exit 1
  fi
  suffix=-dirty
  echo "make-dist: WARNING: the work tree has uncommitted or untracked files; the zips are named -dirty" >&2
fi
export SOURCE_DATE_EPOCH=$epoch

name=kelvane-modules-$version$suffix-win32
echo "== building the DLLs (win32)"
cmake --preset win32 >/dev/null
cmake --build build/win32 -j "$jobs" --target "${modules[@]}" >/dev/null

stage=build/dist/$name
symbols=build/dist/$name-symbols
rm -rf build/dist
mkdir -p "$stage" "$symbols"
objcopy=i686-w64-mingw32-objcopy
for m in "${modules[@]}"; do
  # The symbols into NAME.dll.debug, the DLL stripped of them with a link to that file (its name and
  # checksum only, no path).
  $objcopy --only-keep-debug "build/win32/plugins/$m.dll" "$symbols/$m.dll.debug"
  $objcopy --strip-all --add-gnu-debuglink="$symbols/$m.dll.debug" "build/win32/plugins/$m.dll" "$stage/$m.dll"
done
# The text files for Windows users: CRLF line ends.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
# README.txt's "Reporting a problem" is the manual's own text, between its two markers.
report=$(sed -n '/^<!-- report: begin/,/^<!-- report: end/{/^<!--/d;p}' docs/README.md)
[ -n "$report" ] || { echo "make-dist: docs/README.md has no text between its report markers" >&2; exit 1; }
awk -v version="$version" -v report="$report" '
  $0 == "@REPORT@" { print report; next }
  { gsub(/@VERSION@/, version); print }' tools/dist/README.txt.in >"$stage/README.txt.lf"
crlf "$stage/README.txt.lf" "$stage/README.txt" && rm "$stage/README.txt.lf"
crlf LICENSE "$stage/LICENSE.txt"
crlf CHANGELOG.md "$stage/CHANGELOG.txt"
echo "== rendering the manual"
tools/render-manual.sh "$stage/manual"

(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)

# Fixed metadata: permissions and the last commit's time on every file and folder.
for dir in "$stage" "$symbols"; do
  find "$dir" -type d -exec chmod 0755 {} +
  find "$dir" -type f -exec chmod 0644 {} +
  find "$dir" -exec touch -h -d "@$epoch" {} +
done

mkdir -p dist
rm -f "dist/$name.zip" "dist/$name-symbols.zip"
for folder in "$name" "$name-symbols"; do
  (cd build/dist && find "$folder" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$root/dist/$folder.zip" -@)
done

echo
for zip in "dist/$name.zip" "dist/$name-symbols.zip"; do
  echo "make-dist: $zip"
  echo "  size:    $(stat -c %s "$zip") bytes"
  echo "  sha256:  $(sha256sum "$zip" | cut -d' ' -f1)"
  echo "  files:   $(unzip -Z1 "$zip" | wc -l)"
done
if [ -n "$suffix" ]; then
  echo "make-dist: WARNING: built from a dirty work tree; not a release" >&2
fi
