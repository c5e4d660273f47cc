#!/usr/bin/env bash
# Runs every benchmark program of one or more builds and prints one table per build: each module
# beside its bare kernel, the ratio of the two and the nanoseconds per sample of each.
#   tools/run-benchmarks.sh build/linux64 build/linux32 [extra Google Benchmark flags...]
# Each benchmark is repeated in a random interleaving and the table shows the medians: on a shared
# machine single runs move by several per cent. The programs' own reports (JSON and console) are kept
# in <build>/bench-results/; a program that is not a Google Benchmark (it writes no JSON) has its
# output printed after the table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
builds=()
while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do
  builds+=("$1")
  shift
done
[ ${#builds[@]} -gt 0 ] || builds=(build/linux64)
shopt -s nullglob
for build in "${builds[@]}"; do
  results="$build/bench-results"
  rm -rf "$results"
  mkdir -p "$results"
  others=()
  for b in "$build"/bench/*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    name=$(basename "$b")
    if ! "$b" --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out="$results/$name.json" \
        --benchmark_out_format=json "$@" >"$results/$name.txt" 2>&1; then
      echo "run-benchmarks: $b failed; its output:" >&2
      cat "$results/$name.txt" >&2
      exit 1
    fi
    [ -s "$results/$name.json" ] || others+=("$name")
  done
  python3 "$here/bench_table.py" "$(basename "$build")" "$results"/*.json
  for name in "${others[@]}"; do
    echo "-- $name"
    cat "$results/$name.txt"
  done
  echo
done
