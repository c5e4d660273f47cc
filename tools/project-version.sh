#!/usr/bin/env bash
# project-version.sh: prints the project version, the one place it is kept (CMakeLists.txt,
# project(... VERSION x.y.z ...)).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -nE 's/^project\([A-Za-z0-9_]+ +VERSION +([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "project-version: no project(NAME VERSION x.y.z ...) line in CMakeLists.txt" >&2
  exit 1
fi
echo "$version"
