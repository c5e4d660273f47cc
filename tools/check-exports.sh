#!/usr/bin/env bash
# check-exports.sh elf|pe PLUGIN_DIR NAME...: every named deliverable that exists exports exactly
# getModuleProperties and makeModule; a PE DLL imports only system DLLs. Fails if none exists.
set -u
format=$1 dir=$2; shift 2
fail=0 checked=0
system_dlls='^(KERNEL32|msvcrt|USER32|ADVAPI32|ntdll|api-ms-win-.*)\.dll$'
for name in "$@"; do
  if [ "$format" = pe ]; then file=$dir/$name.dll; else file=$dir/$name.so; fi
  [ -f "$file" ] || continue
  checked=$((checked + 1))
  if [ "$format" = pe ]; then
    dump=$(i686-w64-mingw32-objdump -p "$file")
    exports=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && /^[ \t]*\[/{print $NF; next} t{t=0}' | sort | tr '\n' ' ')
    imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/{print $3}')
    for dll in $imports; do
      if ! [[ $dll =~ $system_dlls ]]; then echo "FAIL $name: imports $dll"; fail=1; fi
    done
  else
    exports=$(nm -D --defined-only "$file" | awk '{print $3}' | sort | tr '\n' ' ')
  fi
  if [ "$exports" != "getModuleProperties makeModule " ]; then
    echo "FAIL $name: exports [$exports]"; fail=1
  else
    echo "ok   $name: exports [$exports]"
  fi
done
[ $checked -gt 0 ] || { echo "FAIL: no deliverable found in $dir"; exit 1; }
exit $fail
