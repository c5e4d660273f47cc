#!/usr/bin/env bash
# Runs every benchmark program of one or more builds and prints one table per build: each module
# beside its bare kernel, the ratio of the two and the nanoseconds per sample of each.
#   [BENCH_RUNS=3] tools/run-benchmarks.sh build/linux64 build/linux32 [extra Google Benchmark flags...]
# Within a program each benchmark is repeated in a random interleaving; the programs themselves run
# BENCH_RUNS times, round after round over all builds, since a process's placement on a shared
# machine moves some figures by tens of per cent. The table shows the medians over all of it. The
# programs' own reports (JSON and console) are kept in <build>/bench-results/; a program that is not
# a Google Benchmark (it writes no JSON) has the output of its first run printed after the table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${BENCH_RUNS:-3}
builds=()
while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do
  builds+=("$1")
  shift
done
[ ${#builds[@]} -gt 0 ] || builds=(build/linux64)
shopt -s nullglob
for build in "${builds[@]}"; do
  rm -rf "$build/bench-results"
  mkdir -p "$build/bench-results"
done
for run in $(seq 1 "$runs"); do
  for build in "${builds[@]}"; do
    results="$build/bench-results"
    for b in "$build"/bench/*; do
      [ -f "$b" ] && [ -x "$b" ] || continue
      name=$(basename "$b")
      if ! "$b" --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
          --benchmark_report_aggregates_only=true --benchmark_out="$results/$name.$run.json" \
          --benchmark_out_format=json "$@" >"$results/$name.$run.txt" 2>&1; then
        echo "run-benchmarks: $b failed; its output:" >&2
        cat "$results/$name.$run.txt" >&2
        exit 1
      fi
      [ -s "$results/$name.$run.json" ] || rm -f "$results/$name.$run.json"
    done
  done
done
for build in "${builds[@]}"; do
  results="$build/bench-results"
  python3 "$here/bench_table.py" "$(basename "$build")" "$results"/*.json
  for txt in "$results"/*.1.txt; do
    name=$(basename "$txt" .1.txt)
    [ -e "$results/$name.1.json" ] && continue
    echo "-- $name"
    cat "$txt"
  done
  echo
done
