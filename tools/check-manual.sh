#!/usr/bin/env bash
# check-manual.sh MANUAL_DIR SCREENSHOT_DIR
# Opens every page of the HTML manual in headless Chromium and fails unless each page loads, each
# image on it has loaded (non-zero natural size), and each link inside the manual reaches an
# existing page (and, for a link with #anchor, an element with that id), and each page has a title.
# Writes screenshots of the index and of the filter's and the wave player's pages into
# SCREENSHOT_DIR for a person to look at.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 MANUAL_DIR SCREENSHOT_DIR" >&2
  exit 2
fi
manual=$(cd "$1" && pwd) || exit 1
shots=$2
browser=$(command -v chromium || command -v chromium-browser) || {
  echo "check-manual: chromium is missing (tools/install-deps.sh --dist)" >&2
  exit 1
}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --hide-scrollbars --user-data-dir="$work/profile" --allow-file-access-from-files)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)

# The checker page sits beside the manual's index so that every page is a same-origin file for it.
cp -r "$manual" "$work/manual"
pages=$(cd "$work/manual" && find . -name '*.html' | sed 's|^\./||' | LC_ALL=C sort | sed 's/.*/"&"/' | paste -sd,)
cat >"$work/manual/__check.html" <<HTML
<!DOCTYPE html><html><head><meta charset="utf-8"><title>running</title></head><body><pre id="out"></pre>
<script>
const pages = [$pages];
const lines = [];
function fetchText(url) {  // synchronous: a missing file throws
  const x = new XMLHttpRequest();
  x.open('GET', url, false);
  x.send();
  return x.responseText;
}
function loadPage(page) {
  return new Promise(resolve => {
    const frame = document.createElement('iframe');
    frame.style.width = '1200px'; frame.style.height = '900px';
    const timer = setTimeout(() => resolve(null), 15000);
    frame.onload = () => { clearTimeout(timer); resolve(frame); };
    frame.src = page;
    document.body.appendChild(frame);
  });
}
async function check(page) {
  const before = lines.length;
  const frame = await loadPage(page);
  let doc = null;
  try { doc = frame && frame.contentDocument; } catch (e) { doc = null; }
  if (!doc || !doc.body || !doc.body.innerHTML.trim()) { lines.push('FAIL ' + page + ': the page did not load'); return; }
  const images = Array.from(doc.images);
  await Promise.all(images.map(img => img.complete ? null : new Promise(r => { img.onload = img.onerror = r; })));
  for (const img of images) {
    if (!(img.naturalWidth > 0 && img.naturalHeight > 0)) lines.push('FAIL ' + page + ': image ' + img.getAttribute('src') + ' did not load');
  }
  let links = 0;
  for (const a of doc.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (/^[a-z][a-z0-9+.-]*:/i.test(href)) continue;  // a link out of the manual
    links++;
    const url = new URL(href, frame.contentWindow.location.href);
    const target = url.href.split('#')[0];
    let text;
    try { text = fetchText(target); } catch (e) { lines.push('FAIL ' + page + ': link ' + href + ' leads nowhere'); continue; }
    if (url.hash) {
      const id = decodeURIComponent(url.hash.slice(1));
      const there = new DOMParser().parseFromString(text, 'text/html');
      if (!there.getElementById(id) && !there.getElementsByName(id).length) lines.push('FAIL ' + page + ': link ' + href + ': no #' + id + ' there');
    }
  }
  const title = doc.title.trim();
  if (!title) lines.push('FAIL ' + page + ': the page has no title');
  if (lines.length === before) lines.push('ok   ' + page + ': "' + title + '", ' + images.length + ' image(s), ' + links + ' internal link(s)');
}
(async () => {
  for (const page of pages) await check(page);
  document.getElementById('out').textContent = lines.join('\n') + '\n__CHECK_DONE__';
  document.title = 'done';
})();
</script></body></html>
HTML

dom=$("$browser" "${flags[@]}" --virtual-time-budget=60000 --dump-dom "file://$work/manual/__check.html" 2>"$work/browser.log")
report=$(printf '%s\n' "$dom" | sed -n '/<pre id="out">/,/__CHECK_DONE__/p' | sed 's/.*<pre id="out">//; /__CHECK_DONE__/d' |
         sed 's/&quot;/"/g; s/&amp;/\&/g; s/&lt;/</g; s/&gt;/>/g')
if ! printf '%s\n' "$dom" | grep -q __CHECK_DONE__; then
  echo "check-manual: the browser did not finish the check" >&2
  tail -n 20 "$work/browser.log" >&2
  exit 1
fi
printf '%s\n' "$report"
count=$(printf '%s\n' "$report" | grep -c '^ok ')
expected=$(cd "$manual" && find . -name '*.html' | wc -l)

mkdir -p "$shots"
for page in index.html modules/svfilter.html modules/waveplayer.html; do
  shot=$shots/$(echo "$page" | tr / _ | sed 's/\.html$//').png
  "$browser" "${flags[@]}" --window-size=1280,3600 --screenshot="$shot" "file://$manual/$page" >/dev/null 2>>"$work/browser.log"
  [ -s "$shot" ] || { echo "check-manual: no screenshot of $page" >&2; exit 1; }
  echo "screenshot: $shot"
done

if printf '%s\n' "$report" | grep -q '^FAIL' || [ "$count" -ne "$expected" ]; then
  echo "check-manual: FAILED ($count of $expected pages passed)" >&2
  exit 1
fi
echo "check-manual: all $count pages load, with every image and internal link"
