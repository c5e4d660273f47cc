#!/usr/bin/env bash
# Runs every benchmark program of a build, one after the other.
set -euo pipefail
build=${1:-build/linux64}
shopt -s nullglob
for b in "$build"/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "${@:2}"
done
