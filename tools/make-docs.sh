#!/usr/bin/env bash
# make-docs.sh BUILD_DIR
# Regenerates the generated parts of the manual from the built modules (BUILD_DIR is a linux64
# build): the identity and pin tables in docs/modules/NAME.md, the panel pictures
# docs/modules/images/NAME_panel.svg (both from what `patchhost info` reports), and the pictures in
# docs/modules/images/, drawn from examples/ rendered as `make demo` renders them and from the
# manual's own patches in docs/patches/, with the manual's names on the axes; the index thumbnails
# too. The Granulator's variation is random, so its example picture differs a little at every run.
# The prose is not touched.
set -uo pipefail

source "$(dirname "$0")/script-common.sh"
expect_arguments 1 BUILD_DIR "$@"
build=$1
render=$build/docs-render
patches=$build/docs-patches
images=$root/docs/modules/images
patchhost=$build/bin/patchhost

# The filter's measured response, as patchhost draws it; every other picture is drawn by
# tools/docs-plots.py from the renders, in the manual's words.
pictures=(svfilter_response.png)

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
