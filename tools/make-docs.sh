#!/usr/bin/env bash
# make-docs.sh BUILD_DIR
# Regenerates the generated parts of the manual from the built modules (BUILD_DIR is a linux64
# build): the identity and pin tables in docs/modules/NAME.md, the panel pictures
# docs/modules/images/NAME_panel.svg (both from what `patchhost info` reports), and the pictures in
# docs/modules/images/: plots rendered from examples/ as `make demo` renders them, and the manual's
# own pictures and index thumbnails, drawn from the patches of docs/patches/ rendered by patchhost.
# The prose is not touched.
set -uo pipefail

source "$(dirname "$0")/script-common.sh"
expect_arguments 1 BUILD_DIR "$@"
build=$1
render=$build/docs-render
patches=$build/docs-patches
images=$root/docs/modules/images
patchhost=$build/bin/patchhost

# The examples' plots the manual shows. RENDERED:KEPT keeps a rendered picture under the manual's own name.
pictures=(
  rescaler_sine_waveform.png
  voltstofreq_ramp_waveform.png
  svfilter_lowpass_spectrum.png:svfilter_lowpass_harmonics.png
  svfilter_response.png
  clock_sequencer_control_waveform.png
  granulator_demo_waveform.png
  waveplayer_play_waveform.png
)

rm -rf "$render" "$patches"
"$root/tools/render-examples.sh" "$build" "$render" >"$build/docs-render.log" 2>&1 || {
  cat "$build/docs-render.log" >&2
  echo "make-docs: rendering the examples failed" >&2
  exit 1
}
# The manual's own patches, in the order of their names (a later one may play what an earlier wrote).
mkdir -p "$patches" || exit 1
for patch in $(LC_ALL=C ls -1 "$root"/docs/patches/*.json); do
  "$patchhost" render "$patch" --out "$patches" --plugins "$build/plugins" >>"$build/docs-render.log" 2>&1 || {
    cat "$build/docs-render.log" >&2
    echo "make-docs: rendering docs/patches/$(basename "$patch") failed" >&2
    exit 1
  }
done
mkdir -p "$images" || exit 1
rm -f "$images"/*.png
for picture in "${pictures[@]}"; do
  cp "$render/${picture%%:*}" "$images/${picture##*:}" || exit 1
done
python3 "$root/tools/docs-plots.py" "$patches" "$render" "$images" || { echo "make-docs: drawing the pictures failed" >&2; exit 1; }
echo "make-docs: $(ls "$images"/*.png | wc -l) pictures in docs/modules/images/"
"$root/tools/docs-tables.sh" --write "$patchhost" "$build/plugins" "$root/docs/modules"
echo "make-docs: tables up to date in docs/modules/*.md"
python3 "$root/tools/docs-panels.py" --write "$patchhost" "$build/plugins" "$root/docs/modules"
echo "make-docs: panels drawn in docs/modules/images/*_panel.svg"
