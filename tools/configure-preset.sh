#!/usr/bin/env bash
# configure-preset.sh PRESET: `cmake --preset PRESET`, after clearing the cache of a build folder that
# another generator configured (the presets used Unix Makefiles before Ninja), which CMake would
# otherwise refuse. The folder's other contents (the wine prefix of build/win32) stay.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
cache=build/$preset/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
  rm -rf "$cache" "build/$preset/CMakeFiles"
fi
exec cmake --preset "$preset"
