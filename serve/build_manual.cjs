// Builds the manual for the page of `patchhost serve`: docs/README.md, docs/conventions.md and
// docs/modules/*.md rendered to HTML by cmark-gfm with the options of tools/render-manual.sh, each
// module page with its identity (the "Name in Kelvane" of its pin table) and its pins' descriptions,
// written as one script that defines MANUAL_DATA.
//
//   node build_manual.cjs CMARK_GFM DOCS_DIR OUT.js
//
// A pin's description is its paragraph in the page's prose, "**A · Name** — what it does" (one
// paragraph may describe several pins: "**F · Lowpass**, **G · Highpass** — ...", or a run of them:
// "**E · Step 1 … Step 16** — ..."); a name the page describes twice (an input and an output of one
// name) is given to the pins of that name in the pin table's order.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const [cmark, docs, out] = process.argv.slice(2);
if (!cmark || !docs || !out) {
  console.error('usage: node build_manual.cjs CMARK_GFM DOCS_DIR OUT.js');
  process.exit(2);
}

function html(file) {
  return execFileSync(cmark, ['--unsafe', '--extension', 'table', '--extension', 'autolink', file], { encoding: 'utf8' });
}

// The text of a code span of the generated tables: `\|` is a pipe, `\xNN` a control character.
function codeText(cell) {
  const m = /^`(.*)`/.exec(cell.trim());
  if (!m) return null;
  return m[1].replace(/\\\|/g, '|').replace(/\\x([0-9a-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
}

function cells(line) {
  return line.replace(/^\|/, '').replace(/\|\s*$/, '').split(/(?<!\\)\|/).map((c) => c.trim());
}

// Plain text of a paragraph's Markdown: emphasis, code and links kept as their words.
function plain(text) {
  return text.replace(/\s*\n\s*/g, ' ').replace(/\*\*/g, '').replace(/`([^`]*)`/g, '$1').replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').trim();
}

// "Step 1 … Step 16" -> Step 1, Step 2, ..., Step 16.
function expand(name) {
  const m = /^(.*?)(\d+)(\D*) … (.*?)(\d+)(\D*)$/.exec(name);
  if (!m || m[1] !== m[4] || m[3] !== m[6]) return [name];
  const names = [];
  for (let n = Number(m[2]); n <= Number(m[5]); n++) names.push(`${m[1]}${n}${m[3]}`);
  return names;
}

function modulePage(source) {
  const md = fs.readFileSync(source, 'utf8');
  const lines = md.split('\n');
  let identity = null;
  const pins = [];
  for (const line of lines) {
    if (!line.startsWith('|')) continue;
    const c = cells(line);
    if (c[0] === 'Name in Kelvane') identity = codeText(c[1]);
    else if (c.length === 6 && /^(\d+|—)$/.test(c[0]) && codeText(c[1]) !== null) pins.push({ name: codeText(c[1]), direction: c[2] });
  }
  // Descriptions by name, in the order the prose gives them.
  const described = new Map();
  for (const paragraph of md.split(/\n\s*\n/)) {
    const m = /^((?:\*\*[A-Z]+ · [^*]+\*\*(?:,\s*)?)+)\s+—\s+([\s\S]*)$/.exec(paragraph.trim());
    if (!m) continue;
    const text = plain(m[2]);
    for (const item of m[1].matchAll(/\*\*[A-Z]+ · ([^*]+)\*\*/g)) {
      for (const name of expand(item[1].trim())) {
        if (!described.has(name)) described.set(name, []);
        described.get(name).push(text);
      }
    }
  }
  const used = new Map();
  for (const pin of pins) {
    // A name ending with a blank is described under its visible name.
    const key = described.has(pin.name) ? pin.name : pin.name.trimEnd();
    const list = described.get(key) || [];
    const k = used.get(key) || 0;
    used.set(key, k + 1);
    pin.description = list[Math.min(k, list.length - 1)] || null;
  }
  return { identity, pins };
}

const pages = {};
const add = (key, file, extra = {}) => {
  const title = (/^# (.*)$/m.exec(fs.readFileSync(file, 'utf8')) || [null, key])[1];
  pages[key] = { title, html: html(file), ...extra };
};
add('README.md', path.join(docs, 'README.md'));
add('conventions.md', path.join(docs, 'conventions.md'));
for (const name of fs.readdirSync(path.join(docs, 'modules')).filter((f) => f.endsWith('.md')).sort()) {
  const file = path.join(docs, 'modules', name);
  add(`modules/${name}`, file, modulePage(file));
}
fs.writeFileSync(out, `// Built from docs/ by serve/build_manual.cjs.\n'use strict';\nconst MANUAL_DATA = ${JSON.stringify({ pages })};\n`);
