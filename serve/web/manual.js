// The manual in the page: a help button on each module box opens the module's page of the manual
// (docs/modules/NAME.md, built into the program as MANUAL_DATA by serve/build_manual.cjs) in a
// dialog, with its pictures fetched from the server; a library the manual has no page for shows
// its pin table as the module reports it (the server's "manual" message). Each pin's <title> is
// its description from the page's prose ("**A · Name** — ..."), or else what the patch knows of it.
// Uses app.js's `send`, `token`, `$` and `SVG`.
'use strict';

const manual = { dialog: null, body: null, title: null };

function buildManualDialog() {
  const d = document.createElement('dialog');
  d.id = 'manual';
  d.setAttribute('aria-labelledby', 'manual-title');
  const head = document.createElement('div');
  head.className = 'manual-head';
  const h = document.createElement('h2');
  h.id = 'manual-title';
  const close = document.createElement('button');
  close.type = 'button';
  close.textContent = 'Close manual';
  close.addEventListener('click', () => d.close());
  head.append(h, close);
  const body = document.createElement('div');
  body.className = 'manual-body';
  // Links between the manual's pages open in the dialog; others in a tab of their own.
  body.addEventListener('click', (e) => {
    const a = e.target.closest('a[href]');
    if (!a || !a.dataset.page) return;
    e.preventDefault();
    showManualPage(a.dataset.page);
  });
  d.append(head, body);
  document.body.appendChild(d);
  Object.assign(manual, { dialog: d, body, title: h });
}

// The page of the manual for a module box: the one whose identity is the module's.
function manualPageOf(node) {
  for (const [key, page] of Object.entries(MANUAL_DATA.pages)) if (page.identity && page.identity === node.title) return key;
  return null;
}

// "modules/x.md" + "../README.md" -> "README.md"
function resolvePage(from, href) {
  const u = new URL(href, `http://manual/${from}`);
  return u.host === 'manual' ? decodeURIComponent(u.pathname.slice(1)) : null;
}

function showManualHtml(key, title, html) {
  manual.title.textContent = title;
  manual.body.innerHTML = html;
  manual.body.scrollTop = 0;
  for (const img of manual.body.querySelectorAll('img[src]')) {
    const path = resolvePage(key, img.getAttribute('src'));
    if (path) img.src = `manual/${path.split('/').map(encodeURIComponent).join('/')}?token=${encodeURIComponent(token)}`;
  }
  for (const a of manual.body.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    const target = /^[a-z]+:/i.test(href) || href.startsWith('#') ? null : resolvePage(key, href);
    if (target && MANUAL_DATA.pages[target.replace(/#.*$/, '')]) a.dataset.page = target.replace(/#.*$/, '');
    else if (!href.startsWith('#')) { a.target = '_blank'; a.rel = 'noopener noreferrer'; }
  }
  if (!manual.dialog.open) manual.dialog.showModal();
}

function showManualPage(key) {
  const page = MANUAL_DATA.pages[key];
  showManualHtml(key, page.title, page.html);
}

function openManual(node) {
  const key = manualPageOf(node);
  if (key) return showManualPage(key);
  // No page: the module's own pin table, from the server.
  manual.pending = node;
  send({ type: 'manual', library: node.library });
}

function manualMessage(m) {
  const node = manual.pending;
  if (!node || node.library !== m.library) return;
  manual.pending = null;
  const note = document.createElement('p');
  note.textContent = `The manual has no page for ${m.library} (${node.title}). Its pins, as the module reports them:`;
  showManualHtml('modules/', `${node.name} (${m.library})`, note.outerHTML + m.html);
}

// A pin's description: the manual's, else what the patch says of it.
function pinDescription(node, pin, side) {
  const key = manualPageOf(node);
  if (key) {
    const pins = MANUAL_DATA.pages[key].pins.filter((p) => p.name === pin);
    const mine = pins.find((p) => (side === 'out') === (p.direction === 'out')) || pins[0];
    if (mine && mine.description) return `${pin}: ${mine.description}`;
  }
  if (side === 'out') return `${pin}: an output`;
  const p = node.inputs.find((i) => i.pin === pin);
  if (!p) return pin;
  let text = `${pin}: ${p.parameter ? 'a setting' : 'an input'}, ${p.datatype}${p.unit ? ` (${p.unit})` : ''}`;
  if (p.default !== undefined) text += `, default ${p.default}`;
  if (p.choices) text += `; ${p.choices.map((c) => c.label).join(', ')}`;
  return text;
}

// Called by drawGraph for each module box: its help button and its pins' titles.
function decorateBox(g, node, width) {
  for (const port of g.querySelectorAll('.port')) {
    const endpoint = port.dataset.endpoint;
    const pin = endpoint.slice(endpoint.indexOf('.') + 1);
    const t = document.createElementNS(SVG, 'title');
    t.textContent = pinDescription(node, pin, port.dataset.side);
    port.insertBefore(t, port.firstChild);
  }
  const b = document.createElementNS(SVG, 'g');
  b.setAttribute('class', 'help');
  b.setAttribute('role', 'button');
  b.setAttribute('tabindex', '0');
  b.setAttribute('aria-label', `Help for ${node.name}`);
  b.setAttribute('transform', `translate(${width - 16},14)`);
  const c = document.createElementNS(SVG, 'circle');
  c.setAttribute('r', 8);
  const q = document.createElementNS(SVG, 'text');
  q.setAttribute('text-anchor', 'middle');
  q.setAttribute('y', 4);
  q.textContent = '?';
  b.append(c, q);
  b.addEventListener('click', (e) => { e.stopPropagation(); openManual(node); });
  b.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openManual(node); } });
  g.appendChild(b);
}

buildManualDialog();
