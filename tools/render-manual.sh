#!/usr/bin/env bash
# render-manual.sh OUT_DIR
# Renders the user manual (docs/README.md, docs/conventions.md and docs/modules/*.md) to HTML with
# cmark-gfm: OUT_DIR/index.html, OUT_DIR/conventions.html, OUT_DIR/modules/NAME.html, the pictures
# (PNG and SVG) in OUT_DIR/modules/images/ and the stylesheet OUT_DIR/style.css. Links between the
# Markdown pages become links between the HTML pages.
set -euo pipefail

source "$(dirname "$0")/script-common.sh"
expect_arguments 1 OUT_DIR "$@"
out=$1
command -v cmark-gfm >/dev/null || { echo "render-manual: cmark-gfm is missing (tools/install-deps.sh)" >&2; exit 1; }

# page SOURCE.md TARGET.html STYLESHEET_HREF
page() {
  local source=$1 target=$2 css=$3 title
  title=$(sed -n 's/^# //p' "$source" | head -n 1 | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
  {
    printf '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
    printf '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
    printf '<title>%s</title>\n<link rel="stylesheet" href="%s">\n</head>\n<body>\n<main>\n' "$title" "$css"
    # Raw HTML is kept (the marker comments of the generated tables); .md links become .html links.
    cmark-gfm --unsafe --extension table --extension autolink "$source" |
      sed -E 's#href="([^":]*/)?README\.md(\#[^"]*)?"#href="\1index.html\2"#g; s#href="([^":]*)\.md(\#[^"]*)?"#href="\1.html\2"#g'
    printf '</main>\n</body>\n</html>\n'
  } >"$target"
}

mkdir -p "$out/modules/images"
cp "$root/tools/dist/manual.css" "$out/style.css"
page "$root/docs/README.md" "$out/index.html" style.css
page "$root/docs/conventions.md" "$out/conventions.html" style.css
for source in "$root"/docs/modules/*.md; do
  page "$source" "$out/modules/$(basename "$source" .md).html" ../style.css
done
cp "$root"/docs/modules/images/*.png "$root"/docs/modules/images/*.svg "$out/modules/images/"
