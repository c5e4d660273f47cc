#!/usr/bin/env bash
# check-version-resource.sh VERSION DIR NAME...: each DIR/NAME.dll carries a Windows version resource
# whose file and product versions are VERSION; prints each DLL's description and copyright.
set -u
version=$1 dir=$2; shift 2
fail=0
for name in "$@"; do
  dll=$dir/$name.dll
  if [ ! -f "$dll" ]; then
    echo "FAIL $name.dll: missing in $dir"; fail=1; continue
  fi
  # Resource type 16 (RT_VERSION) in the resource directory, then its strings (UTF-16).
  if ! i686-w64-mingw32-objdump -p "$dll" | grep -q 'Entry: ID: 0x000010,'; then
    echo "FAIL $name.dll: no version resource"; fail=1; continue
  fi
  strings16=$(strings -el "$dll")
  value() { printf '%s\n' "$strings16" | grep -A1 -x "$1" | sed -n 2p; }
  if [ "$(value FileVersion)" = "$version" ] && [ "$(value ProductVersion)" = "$version" ]; then
    echo "ok   $name.dll: version $version, \"$(value FileDescription)\", \"$(value LegalCopyright)\""
  else
    echo "FAIL $name.dll: file version '$(value FileVersion)', product version '$(value ProductVersion)', not $version"
    fail=1
  fi
done
exit $fail
