#!/usr/bin/env bash
# make-docs.sh BUILD_DIR
# Regenerates the generated parts of the manual from the built modules (BUILD_DIR is a linux64
# build): the identity and pin tables in docs/modules/NAME.md, and the pictures in
# docs/modules/images/, rendered from examples/ as `make demo` renders them. The prose is not touched.
set -uo pipefail

source "$(dirname "$0")/script-common.sh"
expect_arguments 1 BUILD_DIR "$@"
build=$1
render=$build/docs-render
images=$root/docs/modules/images

# The pictures the manual shows: a rendered file's plot for each module, and the filter's response.
# RENDERED:KEPT keeps a rendered picture under the manual's own name.
pictures=(
  rescaler_sine_waveform.png
  voltstofreq_ramp_waveform.png
  svfilter_lowpass_spectrum.png:svfilter_lowpass_harmonics.png
  svfilter_response.png
  clock_sequencer_control_waveform.png
  granulator_demo_waveform.png
  waveplayer_play_waveform.png
)

rm -rf "$render"
"$root/tools/render-examples.sh" "$build" "$render" >"$build/docs-render.log" 2>&1 || {
  cat "$build/docs-render.log" >&2
  echo "make-docs: rendering the examples failed" >&2
  exit 1
}
mkdir -p "$images" || exit 1
rm -f "$images"/*.png
for picture in "${pictures[@]}"; do
  cp "$render/${picture%%:*}" "$images/${picture##*:}" || exit 1
done
echo "make-docs: ${#pictures[@]} pictures in docs/modules/images/"
"$root/tools/docs-tables.sh" --write "$build/bin/patchhost" "$build/plugins" "$root/docs/modules"
echo "make-docs: tables up to date in docs/modules/*.md"
