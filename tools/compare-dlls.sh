#!/usr/bin/env bash
# compare-dlls.sh DIR_A DIR_B: for every Windows DLL in DIR_A, compares the one of the same name in
# DIR_B: the export and import tables (objdump -p, addresses relative to the image base), and the
# bytes of each loaded section (code, data, read-only data, tables, resources, relocations).
# Debug information is not compared (it names the types). Fails if any table differs; a section
# that differs is listed and also fails. For a change that must keep the ABI (and, with the same
# sources for the code, the machine code): build before and after, keep a copy of the first
# build/win32/plugins, then run this on both folders.
set -uo pipefail
a=$1 b=$2
objdump=i686-w64-mingw32-objdump
objcopy=i686-w64-mingw32-objcopy
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tables() { "$objdump" -p "$1" | sed -n '/There is an import table/,/^PE File Base Relocations/p' | grep -v ' at 0x'; }

fail=0 checked=0
for dll in "$a"/*.dll; do
  [ -f "$dll" ] || continue
  name=$(basename "$dll")
  other=$b/$name
  if [ ! -f "$other" ]; then
    echo "FAIL $name: missing in $b"; fail=1; continue
  fi
  checked=$((checked + 1))
  problems=()
  diff <(tables "$dll") <(tables "$other") >"$work/tables.diff" || problems+=("export/import tables")
  for section in .text .data .rdata .eh_frame .edata .idata .CRT .tls .rsrc .reloc; do
    "$objcopy" -O binary --only-section="$section" "$dll" "$work/a.bin" 2>/dev/null
    "$objcopy" -O binary --only-section="$section" "$other" "$work/b.bin" 2>/dev/null
    cmp -s "$work/a.bin" "$work/b.bin" || problems+=("$section")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "same $name: tables and loaded sections identical"
  else
    echo "FAIL $name: ${problems[*]} differ"
    [ -s "$work/tables.diff" ] && sed 's/^/     /' "$work/tables.diff"
    fail=1
  fi
done
[ $checked -gt 0 ] || { echo "FAIL: no DLL in $a"; exit 1; }
exit $fail
