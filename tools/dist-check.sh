#!/usr/bin/env bash
# dist-check.sh: checks the release zip as users get it. Unpacks dist/kelvane-modules-VERSION-win32.zip
# into an empty folder and, from there: the zip holds exactly the files it must (the DLLs, the three
# text files, SHA256SUMS, an HTML page for every page of the manual and every picture, none of them
# empty); every file is listed in SHA256SUMS with the right checksum; the text files have Windows line
# ends and README.txt reports problems in the manual's words; the DLLs are stripped and the symbols
# zip holds the matching symbols of each; the seven DLLs export exactly the two entries, import only
# system DLLs and carry the version resource of VERSION; the Windows validator passes on each DLL
# under wine; the HTML manual loads in headless Chromium with a title on every page and all its
# pictures and links.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t modules < <(grep -E '^[a-z0-9]+$' "$root/modules.txt")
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
# What the zip must hold, from the commit's own files: the fixed ones, then a page for each page of
# the manual and each of its pictures.
expected=$( {
  printf '%s\n' "${modules[@]/%/.dll}" README.txt LICENSE.txt CHANGELOG.txt SHA256SUMS manual/index.html \
    manual/conventions.html manual/style.css
  git ls-files docs/modules | sed -n 's|^docs/modules/\([^/]*\)\.md$|manual/modules/\1.html|p; s#^docs/modules/images/\(.*\.\(png\|svg\)\)$#manual/modules/images/\1#p'
} | LC_ALL=C sort)
held=$(cd "$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$expected" = "$held" ]; then
  echo "ok   the zip holds exactly the $(echo "$held" | wc -l) files it must"
else
  fail "contents: the zip does not hold exactly the files it must (< missing, > not expected)"
  diff <(echo "$expected") <(echo "$held") | grep '^[<>]' | sed 's/^/  /'
fi
for f in $held; do
  [ -s "$top/$f" ] || fail "contents: $f is empty"
done
for f in README.txt LICENSE.txt CHANGELOG.txt; do
  if [ -f "$top/$f" ] && { [ "$(grep -c $'\r$' "$top/$f")" != "$(wc -l <"$top/$f")" ] || grep -q $'\r\r' "$top/$f"; }; then
    fail "contents: $f does not have Windows line ends (CR LF) on every line"
  fi
done
report=$(sed -n '/^<!-- report: begin/,/^<!-- report: end/{/^<!--/d;p}' docs/README.md)
if [ -n "$report" ] && tr -d '\r' <"$top/README.txt" | grep -qF -- "$(echo "$report" | head -n 1)" &&
   [ "$(tr -d '\r' <"$top/README.txt" | grep -cxF -f <(echo "$report"))" -eq "$(echo "$report" | wc -l)" ]; then
  echo "ok   README.txt reports problems in the manual's words"
else
  fail "contents: README.txt's \"Reporting a problem\" is not the manual's text"
fi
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

step "stripped DLLs and their symbols"
symbols_zip=dist/$name-symbols.zip
if [ ! -f "$symbols_zip" ]; then
  fail "symbols: $symbols_zip is missing"
else
  mkdir -p "$unpacked/symbols" && unzip -q "$symbols_zip" -d "$unpacked/symbols"
  for m in "${modules[@]}"; do
    dll=$top/$m.dll debug=$unpacked/symbols/$name-symbols/$m.dll.debug
    # Whole outputs first: under pipefail, grep -q ending a pipe early would fail the pipe.
    sections=$(i686-w64-mingw32-objdump -h "$dll")
    dll_symbols=$(i686-w64-mingw32-objdump -t "$dll" 2>/dev/null)
    if grep -qE ' \.debug_| \.stab' <<<"$sections"; then
      fail "symbols: $m.dll still carries debugging sections"
    fi
    if grep -qE '^\[ *[0-9]+\]' <<<"$dll_symbols"; then
      fail "symbols: $m.dll still carries a symbol table"
    fi
    link=$(i686-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$dll" 2>/dev/null | tr -d '\0')
    if [ ! -s "$debug" ]; then
      fail "symbols: $m.dll.debug is missing from $symbols_zip"
    elif [ "${link%%.debug*}.debug" != "$m.dll.debug" ]; then
      fail "symbols: $m.dll does not point to $m.dll.debug (its debug link reads \"${link:0:60}\")"
    elif ! grep -qE '^\[ *[0-9]+\].* _?makeModule$' <<<"$(i686-w64-mingw32-objdump -t "$debug")"; then
      fail "symbols: $m.dll.debug holds no symbol table"
    fi
  done
  [ "${#failed[@]}" -eq 0 ] && echo "ok   the seven DLLs are stripped; $(basename "$symbols_zip") holds the symbols each points to"
fi

step "exports, imports and version resources"
tools/check-exports.sh pe "$top" "${modules[@]}" || fail "exports"
tools/check-version-resource.sh "$version" "$top" "${modules[@]}" || fail "version resources"

step "the validator under wine, on each DLL of the zip"
validator=build/win32/validator/kelvane-validate.exe
cmake --preset win32 >/dev/null && cmake --build build/win32 -j "$jobs" --target kelvane-validate >/dev/null ||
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
