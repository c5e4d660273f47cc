#!/usr/bin/env bash
# Runs every benchmark program of a build, one after the other. Each benchmark is repeated in a random
# interleaving and only the aggregates are shown: on a shared machine single runs move by several
# per cent, and the median is the figure to read.
set -euo pipefail
build=${1:-build/linux64}
shopt -s nullglob
for b in "$build"/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true "${@:2}"
done
