#!/usr/bin/env bash
# dist-check.sh: checks the release zip as users get it. Unpacks dist/kelvane-modules-VERSION-win32.zip
# into an empty folder and, from there: every file is listed in SHA256SUMS with the right checksum
# and nothing is missing; the seven DLLs export exactly the two entries, import only system DLLs and
# carry the version resource of VERSION; the Windows validator passes on each DLL under wine; the
# HTML manual loads in headless Chromium with all its pictures and links.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
modules=(rescaler voltstofreq svfilter stepsequencer bpmclock granulator waveplayer)
jobs=${JOBS:-$(nproc)}
version=$(tools/project-version.sh) || exit 1
name=kelvane-modules-$version-win32
zip=dist/$name.zip
[ -f "$zip" ] || { echo "dist-check: $zip is missing; run make dist" >&2; exit 1; }

failed=()
step() { echo; echo "== $*"; }
fail() { echo "FAIL $*"; failed+=("$1"); }

unpacked=$(mktemp -d) || exit 1
wine_started=0
cleanup() {
  [ $wine_started -eq 1 ] && WINEDEBUG=-all WINEPREFIX=$root/build/win32/wineprefix wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$unpacked"
}
trap cleanup EXIT
unzip -q "$zip" -d "$unpacked" || { echo "dist-check: cannot unpack $zip" >&2; exit 1; }
top=$unpacked/$name
[ -d "$top" ] || { echo "dist-check: $zip has no folder $name/" >&2; exit 1; }
echo "dist-check: $zip unpacked into an empty folder, $(find "$top" -type f | wc -l) files"

step "contents and checksums"
for f in "${modules[@]/%/.dll}" README.txt LICENSE CHANGELOG.md SHA256SUMS manual/index.html; do
  [ -f "$top/$f" ] || fail "contents: $f is missing"
done
listed=$(sed -E 's/^[0-9a-f]{64}  //' "$top/SHA256SUMS" | LC_ALL=C sort)
present=$(cd "$top" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
if [ "$listed" != "$present" ]; then
  fail "checksums: SHA256SUMS does not list exactly the files of the zip"
  diff <(echo "$listed") <(echo "$present") | sed 's/^/  /'
fi
if (cd "$top" && sha256sum --strict --quiet -c SHA256SUMS); then
  echo "ok   all $(wc -l <"$top/SHA256SUMS") files listed in SHA256SUMS match"
else
  fail "checksums: a file differs from SHA256SUMS"
fi

step "exports, imports and version resources"
tools/check-exports.sh pe "$top" "${modules[@]}" || fail "exports"
tools/check-version-resource.sh "$version" "$top" "${modules[@]}" || fail "version resources"

step "the validator under wine, on each DLL of the zip"
validator=build/win32/validator/kelvane-validate.exe
tools/configure-preset.sh win32 >/dev/null && cmake --build build/win32 -j "$jobs" --target kelvane-validate >/dev/null ||
  { echo "dist-check: cannot build $validator" >&2; exit 1; }
export WINEDEBUG=-all WINEPREFIX=$root/build/win32/wineprefix
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1; wineboot -i </dev/null >/dev/null 2>&1; wine_started=1
for m in "${modules[@]}"; do
  log=$unpacked/validate-$m.log
  if wine "$validator" "Z:$top/$m.dll" --seed 1 </dev/null >"$log" 2>&1; then
    echo "ok   $m.dll: $(grep '^summary:' "$log")"
  else
    fail "validator: $m.dll"
    grep -v '^PASS' "$log" | sed 's/^/  /'
  fi
done

step "the manual in a headless browser"
tools/check-manual.sh "$top/manual" "$root/dist/screenshots" || fail "manual"

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "dist-check: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "dist-check: $zip passed ($(stat -c %s "$zip") bytes, sha256 $(sha256sum "$zip" | cut -d' ' -f1))"
