// Building the patch in the page of `patchhost serve`: the module and source lists, wiring (drag from
// an output to an input, or click one pin and then the other), selection, Delete, Rename, Undo and
// Redo, the patch's rate, block size, duration and outputs, Save and Save As. The page asks and the
// server decides: every edit is a message (PROTOCOL.md, "Building a patch"), checked there by the
// patch loader itself, and every page redraws from the `patch` the server sends back. No rule of
// the patch format is repeated here.
//
// app.js calls editorMessage(m) for every message and editorDecorate(svg) after each drawing.
'use strict';

const editor = { catalog: [], state: null, selected: null, pending: null, drag: null };

function el(tag, attrs = {}, content) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'label') e.setAttribute('aria-label', v);
    else if (k === 'on') for (const [ev, f] of Object.entries(v)) e.addEventListener(ev, f);
    else e.setAttribute(k, v);
  }
  if (content !== undefined) e.textContent = content;
  return e;
}

function note(text) { $('edit-note').textContent = text || ''; }

// ------------------------------------------------------------------ the panel

function buildEditorPanel() {
  const panel = el('section', { id: 'editor', label: 'Editor' });
  const add = el('div', { class: 'edit-row' });
  add.append(
    el('select', { id: 'module-list', label: 'Module' }),
    el('button', { type: 'button', id: 'add-module', on: { click: addModule } }, 'Add module'),
    el('select', { id: 'source-list', label: 'Source', on: { change: showSourceExtras } }),
    el('input', { id: 'source-file', type: 'text', label: 'Source file', placeholder: 'file.wav', hidden: '' }),
    el('select', { id: 'source-signal', label: 'MIDI signal', hidden: '' }),
    el('button', { type: 'button', id: 'add-source', on: { click: addSource } }, 'Add source'));
  for (const s of ['pitch', 'gate', 'velocity', 'cc', 'retrigger', 'pressure']) $appendOption(add.querySelector('#source-signal'), s, s);
  const edit = el('div', { class: 'edit-row' });
  edit.append(
    el('span', { id: 'selected', class: 'wired' }, 'nothing selected'),
    el('button', { type: 'button', id: 'delete', on: { click: deleteSelected } }, 'Delete'),
    el('input', { id: 'new-name', type: 'text', label: 'New name', size: '12' }),
    el('button', { type: 'button', id: 'rename', on: { click: renameSelected } }, 'Rename'),
    el('button', { type: 'button', id: 'undo', on: { click: () => send({ type: 'undo' }) } }, 'Undo'),
    el('button', { type: 'button', id: 'redo', on: { click: () => send({ type: 'redo' }) } }, 'Redo'),
    el('button', { type: 'button', id: 'save', on: { click: () => send({ type: 'save' }) } }, 'Save'),
    el('input', { id: 'save-as-name', type: 'text', label: 'Save As file name', placeholder: 'name.json', size: '14' }),
    el('button', { type: 'button', id: 'save-as', on: { click: saveAs } }, 'Save As'),
    el('span', { id: 'saved-state', class: 'wired' }));
  const patch = el('div', { class: 'edit-row' });
  for (const [key, label, step] of [['sampleRate', 'Sample rate', 'any'], ['blockSize', 'Block size', '1'], ['duration', 'Duration', 'any']]) {
    const input = el('input', { id: `patch-${key}`, type: 'number', step, label, size: '8',
      on: { change: (e) => { if (e.target.value !== '') send({ type: 'setPatch', [key]: Number(e.target.value) }); } } });
    const l = el('label', {}, `${label} `);
    l.appendChild(input);
    patch.appendChild(l);
  }
  patch.appendChild(el('span', { id: 'edit-note', role: 'status', label: 'Edit note' }));
  const outputs = el('div', { id: 'outputs', class: 'edit-row', label: 'Outputs' });
  panel.append(add, edit, patch, outputs);
  document.querySelector('main').before(panel);
}

function $appendOption(select, value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  select.appendChild(o);
}

function showCatalog() {
  const modules = $('module-list'), sources = $('source-list');
  modules.textContent = '';
  sources.textContent = '';
  for (const c of editor.catalog) {
    if (c.kind === 'module') $appendOption(modules, c.library, `${c.library}: ${c.description}`);
    else $appendOption(sources, c.type, `${c.type}: ${c.description}`);
  }
  showSourceExtras();
}

function showSourceExtras() {
  $('source-file').hidden = $('source-list').value !== 'wav';
  $('source-signal').hidden = $('source-list').value !== 'midi';
}

function addModule() { send({ type: 'add', kind: 'module', library: $('module-list').value }); }

function addSource() {
  const m = { type: 'add', kind: 'source', source: $('source-list').value };
  if (m.source === 'wav') m.file = $('source-file').value;
  if (m.source === 'midi') m.signal = $('source-signal').value;
  send(m);
}

function deleteSelected() {
  const s = editor.selected;
  if (!s) return note('select a module, source or wire first');
  send(s.kind === 'wire' ? { type: 'delete', wire: s.wire } : { type: 'delete', name: s.name });
}

function renameSelected() {
  const s = editor.selected;
  if (!s || s.kind !== 'node') return note('select a module or source to rename');
  send({ type: 'rename', from: s.name, to: $('new-name').value });
}

function saveAs() { send({ type: 'saveAs', name: $('save-as-name').value }); }

function showEditorState() {
  const s = editor.state;
  const usable = !!s && !s.loadError;
  for (const id of ['add-module', 'add-source', 'delete', 'rename', 'save', 'save-as']) $(id).disabled = !usable;
  $('undo').disabled = !usable || !s.canUndo;
  $('redo').disabled = !usable || !s.canRedo;
  if (!s) return;
  $('title').textContent = `patchhost serve: ${s.file}`;
  $('saved-state').textContent = !s.exists ? `${s.file}: not saved yet` : s.unsaved ? `${s.file}: unsaved changes` : `${s.file}: saved`;
  const p = model.patch || {};
  for (const key of ['sampleRate', 'blockSize', 'duration']) {
    const input = $(`patch-${key}`);
    if (document.activeElement !== input && p[key] !== undefined) input.value = String(p[key]);
  }
  showOutputs();
}

// ------------------------------------------------------------------ outputs: the WAV files a render writes

function outputList() {
  return ((editor.state && editor.state.outputs) || []).map((o) => {
    const r = { file: o.file, signals: o.signals ? [...o.signals] : o.signal !== undefined ? [o.signal] : [] };
    if (o.format !== undefined) r.format = o.format;
    return r;
  });
}

function endpointOptions(select) {
  for (const n of (model.patch && model.patch.nodes) || []) for (const o of n.outputs) $appendOption(select, o.endpoint, o.endpoint);
}

function showOutputs() {
  const holder = $('outputs');
  // What is being typed for a new output stays through the redraw another edit brings.
  const typed = { file: $('new-output-file') ? $('new-output-file').value : '', signal: $('new-output-signal') ? $('new-output-signal').value : '' };
  holder.textContent = '';
  holder.appendChild(el('span', {}, 'Outputs:'));
  const list = outputList();
  const sendOutputs = (outputs) => send({ type: 'setOutputs', outputs });
  list.forEach((o, i) => {
    const n = i + 1;
    const row = el('span', { class: 'output' });
    row.appendChild(el('input', { type: 'text', value: o.file, label: `Output ${n} file`, size: '16',
      on: { change: (e) => { list[i].file = e.target.value; sendOutputs(list); } } }));
    for (const [k, signal] of o.signals.entries()) {
      const chip = el('span', { class: 'signal' }, `${signal} `);
      chip.appendChild(el('button', { type: 'button', label: `Remove ${signal} from output ${n}`,
        on: { click: () => { list[i].signals.splice(k, 1); sendOutputs(list.filter((x) => x.signals.length > 0)); } } }, '\u00d7'));
      row.appendChild(chip);
    }
    const pick = el('select', { label: `Signal for output ${n}` });
    endpointOptions(pick);
    row.append(pick, el('button', { type: 'button', on: { click: () => { list[i].signals.push(pick.value); sendOutputs(list); } } }, `Add signal to output ${n}`),
      el('button', { type: 'button', on: { click: () => { list.splice(i, 1); sendOutputs(list); } } }, `Remove output ${n}`));
    holder.appendChild(row);
  });
  const file = el('input', { type: 'text', id: 'new-output-file', label: 'New output file', placeholder: 'out.wav', size: '14' });
  const signal = el('select', { id: 'new-output-signal', label: 'New output signal' });
  endpointOptions(signal);
  file.value = typed.file;
  if ([...signal.options].some((o) => o.value === typed.signal)) signal.value = typed.signal;
  holder.append(file, signal, el('button', { type: 'button', id: 'add-output',
    on: { click: () => { sendOutputs([...list, { file: file.value, signals: [signal.value] }]); file.value = ''; } } }, 'Add output'));
}

// ------------------------------------------------------------------ the graph: selection and wiring

function select(s) {
  editor.selected = s;
  $('selected').textContent = !s ? 'nothing selected' : s.kind === 'wire' ? `selected: wire ${s.wire[0]} \u2192 ${s.wire[1]}` : `selected: ${s.name}`;
  if (s && s.kind === 'node') $('new-name').value = s.name;
  for (const g of document.querySelectorAll('#graph .selected')) g.classList.remove('selected');
  if (!s) return;
  for (const g of document.querySelectorAll(s.kind === 'wire' ? '#graph path.wire' : '#graph .box')) {
    const same = s.kind === 'wire' ? g.dataset.from === s.wire[0] && g.dataset.to === s.wire[1] : g.dataset.name === s.name;
    if (same) g.classList.add('selected');
  }
}

// A pin clicked: the first is where the wire starts, the second where it ends (the server says
// whether the patch format takes it); the same pin again lets go.
function pinClicked(endpoint) {
  if (editor.pending === endpoint) {
    editor.pending = null;
    note('');
  } else if (editor.pending === null) {
    editor.pending = endpoint;
    note(`wiring from ${endpoint}: now click the pin it goes to (Escape lets go)`);
  } else {
    send({ type: 'connect', from: editor.pending, to: endpoint });
    editor.pending = null;
  }
  for (const h of document.querySelectorAll('#graph .wire-end')) h.classList.toggle('pending', h.dataset.endpoint === editor.pending);
}

function editorDecorate(svg) {
  const byName = new Map(((model.patch && model.patch.nodes) || []).map((n) => [n.name, n]));
  for (const g of svg.querySelectorAll('.box')) {
    const n = byName.get(g.dataset.name);
    if (!n) continue;
    g.setAttribute('tabindex', '0');
    if (n.kind === 'module') g.dataset.moduleLibrary = n.library;
    // The place of the box's help button (the module's manual), left empty here.
    const width = Number(g.querySelector('rect.frame').getAttribute('width'));
    const slot = document.createElementNS(SVG, 'g');
    slot.setAttribute('class', 'help-slot');
    slot.dataset.helpSlot = n.name;
    slot.setAttribute('transform', `translate(${width - 22},4)`);
    g.appendChild(slot);
    g.addEventListener('click', (e) => {
      if (!e.target.closest('.port, .wire-end, .help-slot')) select({ kind: 'node', name: n.name });
    });
    g.addEventListener('focus', () => select({ kind: 'node', name: n.name }));
    for (const p of [...g.querySelectorAll('.port')]) {
      const c = p.querySelector('circle');
      const x = Number(c.getAttribute('cx')), y = Number(c.getAttribute('cy'));
      const input = x === 0;
      const endpoint = p.dataset.endpoint;
      // Settings (numbers, choices, texts) take no wire: only stream inputs get a handle.
      if (input && !n.inputs.some((i) => `${n.name}.${i.pin}` === endpoint && i.datatype === 'stream' && !i.parameter)) continue;
      const h = document.createElementNS(SVG, 'rect');
      h.setAttribute('class', 'wire-end');
      h.setAttribute('x', input ? x - 17 : x + 7);
      h.setAttribute('y', y - 5);
      h.setAttribute('width', 10);
      h.setAttribute('height', 10);
      h.setAttribute('role', 'button');
      h.setAttribute('tabindex', '0');
      h.setAttribute('aria-label', `Wire ${input ? 'to' : 'from'} ${endpoint}`);
      h.dataset.endpoint = endpoint;
      h.addEventListener('click', (e) => { e.stopPropagation(); pinClicked(endpoint); });
      h.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); pinClicked(endpoint); } });
      h.addEventListener('pointerdown', (e) => startDrag(e, svg, endpoint));
      g.appendChild(h);
    }
  }
  for (const path of [...svg.querySelectorAll('path.wire')].reverse()) {
    svg.prepend(path);  // under the boxes, so that the pins at its ends stay reachable
    const [from, to] = path.querySelector('title').textContent.split(' \u2192 ');
    path.dataset.from = from;
    path.dataset.to = to;
    path.setAttribute('role', 'button');
    path.setAttribute('tabindex', '0');
    path.setAttribute('aria-label', `Wire ${from} \u2192 ${to}`);
    path.addEventListener('click', () => select({ kind: 'wire', wire: [from, to] }));
    path.addEventListener('focus', () => select({ kind: 'wire', wire: [from, to] }));
  }
  const s = editor.selected;
  const exists = !s || (s.kind === 'node' ? byName.has(s.name) : model.patch.wires.some((w) => w[0] === s.wire[0] && w[1] === s.wire[1]));
  select(exists ? s : null);
  if (editor.pending !== null) pinClicked(editor.pending);  // a wire half made is let go when the patch changes
}

// Dragging from a pin: a line follows the pointer; let go over another pin to wire them.
function startDrag(e, svg, endpoint) {
  if (e.button !== 0) return;
  const box = svg.getBoundingClientRect();
  const line = document.createElementNS(SVG, 'line');
  line.setAttribute('class', 'drag-wire');
  line.setAttribute('x1', e.clientX - box.left);
  line.setAttribute('y1', e.clientY - box.top);
  line.setAttribute('x2', e.clientX - box.left);
  line.setAttribute('y2', e.clientY - box.top);
  svg.appendChild(line);
  const move = (ev) => {
    line.setAttribute('x2', ev.clientX - box.left);
    line.setAttribute('y2', ev.clientY - box.top);
  };
  const up = (ev) => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    line.remove();
    const target = document.elementFromPoint(ev.clientX, ev.clientY);
    const end = target && target.closest ? target.closest('.wire-end') : null;
    if (end && end.dataset.endpoint !== endpoint) {
      editor.pending = null;
      send({ type: 'connect', from: endpoint, to: end.dataset.endpoint });
    }
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

document.addEventListener('keydown', (e) => {
  const typing = e.target.closest && e.target.closest('input, select, textarea');
  if (typing) return;
  const key = e.key.toLowerCase();
  if ((e.ctrlKey || e.metaKey) && key === 'z') {
    e.preventDefault();
    send({ type: e.shiftKey ? 'redo' : 'undo' });
  } else if ((e.ctrlKey || e.metaKey) && key === 'y') {
    e.preventDefault();
    send({ type: 'redo' });
  } else if (e.key === 'Delete' || e.key === 'Backspace') {
    if (editor.selected) {
      e.preventDefault();
      deleteSelected();
    }
  } else if (e.key === 'Escape' && editor.pending !== null) {
    pinClicked(editor.pending);
  }
});

// ------------------------------------------------------------------ the server's messages

function editorMessage(m) {
  switch (m.type) {
    case 'hello':
      editor.catalog = m.modules || [];
      editor.state = m.editor || null;
      showCatalog();
      // model.patch is set by app.js after this; the state shows once it is.
      setTimeout(showEditorState);
      break;
    case 'patch':
      editor.state = m.editor;
      if (m.patch) {
        model.patch = m.patch;
        model.values = m.patch.values || {};
        if (m.statuses) model.statuses = m.statuses;
        buildControls();
        buildKeyboard();
        drawGraph();
        showPlaying();
      }
      say(m.error || '');
      note(m.note);
      if (m.name) select({ kind: 'node', name: m.name });
      showEditorState();
      break;
    case 'editor':
      editor.state = m.editor;
      showEditorState();
      break;
    case 'error':
      if (m.offerSaveAs) {
        note('the file changed on disk: give a new file name and press Save As');
        $('save-as-name').focus();
      } else if (m.edit === 'setPatch') {
        showEditorState();
      }
      break;
    default:
      break;
  }
}

buildEditorPanel();
