#!/usr/bin/env bash
# render-examples.sh BUILD_DIR OUT_DIR
# Renders every examples/*.json, in alphabetical order, with BUILD_DIR/bin/patchhost and the module
# libraries of BUILD_DIR/plugins, writing the WAV files and their PNG plots into OUT_DIR (a later
# example may read what an earlier one wrote there), then measures the filter's four responses into
# OUT_DIR/svfilter_response.png. An example with a MIDI file of its own name beside it
# (examples/NAME.mid) is rendered with that file played into its MIDI sources. Every step is
# tried; the script fails if any of them fails.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$1 out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
patchhost=$build/bin/patchhost
if [ ! -x "$patchhost" ]; then
  echo "render-examples: $patchhost is missing; build first (cmake --build $build)" >&2
  exit 1
fi

examples=()
while IFS= read -r f; do examples+=("$f"); done < <(LC_ALL=C ls -1 "$root"/examples/*.json 2>/dev/null)
if [ ${#examples[@]} -eq 0 ]; then
  echo "render-examples: no examples/*.json in $root" >&2
  exit 1
fi

mkdir -p "$out" || exit 1
out_abs=$(cd "$out" && pwd)
failed=()
for example in "${examples[@]}"; do
  echo "== examples/$(basename "$example")"
  midi=()
  [ -f "${example%.json}.mid" ] && midi=(--midi "${example%.json}.mid")
  if ! "$patchhost" render "$example" --out "$out_abs" --plugins "$build/plugins" --plot "${midi[@]}"; then
    failed+=("examples/$(basename "$example")")
  fi
done

echo "== filter response"
if ! "$patchhost" response svfilter --out "$out_abs" --plugins "$build/plugins"; then
  failed+=("the filter response")
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "render-examples: FAILED: ${failed[*]}" >&2
  exit 1
fi
wavs=$(LC_ALL=C ls -1 "$out_abs"/*.wav 2>/dev/null | wc -l)
pngs=$(LC_ALL=C ls -1 "$out_abs"/*.png 2>/dev/null | wc -l)
echo "render-examples: ${#examples[@]} example(s) rendered"
echo "  WAV files ($wavs): $out_abs/*.wav"
echo "  PNG plots ($pngs): $out_abs/*.png (NAME_waveform.png, NAME_spectrum.png, svfilter_response.png)"
