#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD_DIR.
#   fuzz/run.sh BUILD_DIR smoke          a short burst of each target from the seed corpus (20000 runs
#                                        or 5 seconds, whichever ends first); fails on any finding
#   fuzz/run.sh BUILD_DIR fuzz SECONDS   each target for SECONDS, growing a working corpus under BUILD_DIR
# JOBS: parallel fuzzing processes per target for `fuzz` (default 1). A finding is written to
# BUILD_DIR/findings/ and the run fails; once it is fixed, add it to the target's corpus folder so
# that every smoke run checks it again.
set -uo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR smoke|fuzz [SECONDS]}
mode=${2:?usage: fuzz/run.sh BUILD_DIR smoke|fuzz [SECONDS]}
seconds=${3:-60}
jobs=${JOBS:-1}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
findings=$build/findings
mkdir -p "$findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Per target: corpus folder and the options it runs with. WAV inputs may reach 4096 bytes at once
# (no slow growth of the length limit): 2048 frames of mono 16-bit, so the window's refills and
# carried frames are reached from the small seeds.
targets=(wave_file:wav:-max_len=4096,-len_control=0 patch_file:patch:-max_len=4096 midi_file:midi:-max_len=4096)

failed=0
for entry in "${targets[@]}"; do
  IFS=: read -r name corpus options <<<"$entry"
  options=${options//,/ }
  [ -f "$here/$corpus.dict" ] && options="$options -dict=$here/$corpus.dict"
  binary=$build/fuzz_$name
  log=$build/fuzz_$name.log
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is not built" >&2
    exit 1
  fi
  rm -f "$findings/$name-"*
  if [ "$mode" = smoke ]; then
    # The seeds first (each is checked as it stands), then a burst of mutations from them.
    # New inputs go to a scratch folder (the first one named), never into the repository's seeds.
    scratch=$build/smoke/$corpus
    rm -rf "$scratch" && mkdir -p "$scratch"
    "$binary" $options -runs=20000 -max_total_time=5 -seed=1 -artifact_prefix="$findings/$name-" \
      "$scratch" "$here/corpus/$corpus" >"$log" 2>&1
  else
    work=$build/corpus/$corpus
    mkdir -p "$work"
    "$binary" $options -max_total_time="$seconds" -fork="$jobs" \
      -artifact_prefix="$findings/$name-" "$work" "$here/corpus/$corpus" >"$log" 2>&1
  fi
  rc=$?
  # libFuzzer's last status line: executions, coverage (cov), features (ft), corpus.
  summary=$(grep -aE '^#[0-9]+' "$log" | tail -1)
  if [ $rc -eq 0 ] && ! ls "$findings/$name-"* >/dev/null 2>&1; then
    echo "fuzz_$name: Passed ($mode; $summary)"
  else
    echo "fuzz_$name: ***Failed (exit $rc): see $log and $findings/" >&2
    grep -hE 'ERROR|SUMMARY|fuzz_(wave|patch|midi)_file:' "$log" | head -20 >&2
    failed=1
  fi
done
exit $failed
