// The page of `patchhost serve`: the patch as a graph (elkjs lays it out, SVG draws it), a control
// for every setting, and the sound through an AudioWorklet. The protocol is in serve/PROTOCOL.md.
//
// Parts: `model` holds what the server said; `drawGraph` and `buildControls` show it; `connect`
// talks to the server; `audio` plays. Each part reads the model only, so that editing the patch
// (new boxes, new wires) can redraw from it.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const SVG = 'http://www.w3.org/2000/svg';
const model = { patch: null, values: {}, statuses: {}, playing: false, listener: false };
let socket = null;

function $(id) { return document.getElementById(id); }
function say(text) { $('messages').textContent = text; }
function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// ------------------------------------------------------------------ the graph

const BOX_WIDTH = 190, ROW = 18, HEAD = 40;

function portId(node, side, pin) { return `${node}\u0001${side}\u0001${pin}`; }

// The port an endpoint names: a source's name, or "module.pin" (the pin is everything after the first dot).
function endpointPort(endpoint, side) {
  const dot = endpoint.indexOf('.');
  if (dot < 0) return portId(endpoint, side, '');
  return portId(endpoint.slice(0, dot), side, endpoint.slice(dot + 1));
}

let drawing = 0;  // the latest drawing: an edit's redraw may start before the last one is laid out

async function drawGraph() {
  const patch = model.patch;
  const holder = $('graph');
  const generation = ++drawing;
  if (!patch || !patch.nodes) {
    holder.textContent = '';
    return;
  }
  const graph = {
    id: 'patch',
    layoutOptions: {
      'elk.algorithm': 'layered',
      'elk.direction': 'RIGHT',
      'elk.edgeRouting': 'ORTHOGONAL',
      'elk.layered.spacing.nodeNodeBetweenLayers': '70',
      'elk.spacing.nodeNode': '30',
      'elk.padding': '[top=20,left=20,bottom=20,right=20]',
    },
    children: patch.nodes.map((n) => {
      const inputs = n.kind === 'module' ? n.inputs : [];
      const rows = Math.max(inputs.length, n.outputs.length, 1);
      const ports = [];
      inputs.forEach((p, i) => ports.push({ id: portId(n.name, 'in', p.pin), width: 8, height: 8, x: -4, y: HEAD + i * ROW + 5,
        layoutOptions: { 'elk.port.side': 'WEST', 'elk.port.index': String(inputs.length - i) } }));
      n.outputs.forEach((p, i) => ports.push({ id: portId(n.name, 'out', p.pin), width: 8, height: 8, x: BOX_WIDTH - 4, y: HEAD + i * ROW + 5,
        layoutOptions: { 'elk.port.side': 'EAST', 'elk.port.index': String(i) } }));
      return { id: n.name, width: BOX_WIDTH, height: HEAD + rows * ROW + 8, ports,
        layoutOptions: { 'elk.portConstraints': 'FIXED_POS' } };
    }),
    edges: patch.wires.map((w, i) => ({ id: `wire${i}`, sources: [endpointPort(w[0], 'out')], targets: [endpointPort(w[1], 'in')] })),
  };
  const laid = await new ELK().layout(graph);
  if (generation !== drawing) return;
  holder.textContent = '';

  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('width', laid.width);
  svg.setAttribute('height', laid.height);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', `patch ${patch.file}`);
  const byName = new Map(patch.nodes.map((n) => [n.name, n]));
  for (const child of laid.children) {
    const n = byName.get(child.id);
    const g = document.createElementNS(SVG, 'g');
    g.setAttribute('class', `box ${n.kind}`);
    g.setAttribute('role', 'group');
    g.setAttribute('aria-label', n.name);
    g.dataset.name = n.name;
    g.setAttribute('transform', `translate(${child.x},${child.y})`);
    const frame = document.createElementNS(SVG, 'rect');
    frame.setAttribute('class', 'frame');
    frame.setAttribute('width', child.width);
    frame.setAttribute('height', child.height);
    g.appendChild(frame);
    g.appendChild(text(8, 16, n.kind === 'module' ? `${n.name} (${n.library})` : `${n.name} (${n.type})`, 'title'));
    const status = text(8, 31, n.kind === 'module' ? (model.statuses[n.name] || 'stopped') : 'source', 'status');
    status.dataset.status = '';
    g.appendChild(status);
    const inputs = n.kind === 'module' ? n.inputs : [];
    inputs.forEach((p, i) => g.appendChild(port(0, HEAD + i * ROW + 9, p.pin, 'start', `${n.name}.${p.pin}`)));
    n.outputs.forEach((p, i) => g.appendChild(port(child.width, HEAD + i * ROW + 9, p.pin || 'out', 'end', p.endpoint)));
    if (n.kind === 'module') decorateBox(g, n, child.width);  // manual.js: the help button, the pins' descriptions
    svg.appendChild(g);
  }
  for (const edge of laid.edges || []) {
    const w = patch.wires[Number(edge.id.slice(4))];
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('class', 'wire');
    let d = '';
    for (const s of edge.sections || []) {
      d += `M${s.startPoint.x},${s.startPoint.y}`;
      for (const b of s.bendPoints || []) d += `L${b.x},${b.y}`;
      d += `L${s.endPoint.x},${s.endPoint.y}`;
    }
    path.setAttribute('d', d);
    const title = document.createElementNS(SVG, 'title');
    title.textContent = `${w[0]} \u2192 ${w[1]}`;
    path.appendChild(title);
    svg.appendChild(path);
  }
  holder.appendChild(svg);
  showStatuses();
  if (typeof editorDecorate === 'function') editorDecorate(svg);  // editor.js: pins to wire, selection
}

function text(x, y, content, cls) {
  const t = document.createElementNS(SVG, 'text');
  t.setAttribute('x', x);
  t.setAttribute('y', y);
  if (cls) t.setAttribute('class', cls);
  t.textContent = content;
  return t;
}

function port(x, y, label, anchor, endpoint) {
  const g = document.createElementNS(SVG, 'g');
  g.setAttribute('class', 'port');
  g.dataset.endpoint = endpoint;
  g.dataset.side = anchor === 'start' ? 'in' : 'out';
  // Clicking a pin opens its probe; a keyboard reaches it as a button.
  g.setAttribute('role', 'button');
  g.setAttribute('tabindex', '0');
  g.setAttribute('aria-label', `Probe ${endpoint}`);
  g.addEventListener('click', () => openProbe(endpoint, anchor === 'start'));
  g.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openProbe(endpoint, anchor === 'start'); } });
  const c = document.createElementNS(SVG, 'circle');
  c.setAttribute('cx', x);
  c.setAttribute('cy', y);
  c.setAttribute('r', 4);
  g.appendChild(c);
  const t = text(anchor === 'start' ? x + 8 : x - 8, y + 4, label);
  t.setAttribute('text-anchor', anchor);
  g.appendChild(t);
  return g;
}

function showStatuses() {
  for (const g of document.querySelectorAll('svg .box.module')) {
    const s = model.statuses[g.dataset.name] || 'stopped';
    g.classList.remove('running', 'stopped', 'asleep', 'failed');
    g.classList.add(s);
    g.querySelector('[data-status]').textContent = s;
  }
}

// ------------------------------------------------------------------ the controls

const controls = new Map();  // control name -> { element, shown, kind }

function buildControls() {
  const holder = $('controls');
  holder.textContent = '';
  controls.clear();
  const patch = model.patch;
  if (!patch || !patch.nodes) return;
  for (const n of patch.nodes) {
    const section = document.createElement('section');
    section.className = 'settings';
    const h = document.createElement('h2');
    h.textContent = `${n.name} settings`;
    section.appendChild(h);
    const items = n.kind === 'module' ? n.inputs : n.parameters;
    for (const p of items) {
      if (p.wired) {
        const w = document.createElement('div');
        w.className = 'wired';
        w.textContent = `${p.control}: wired`;
        section.appendChild(w);
        continue;
      }
      section.appendChild(control(p));
    }
    if (items.length === 0) {
      const none = document.createElement('div');
      none.className = 'wired';
      none.textContent = 'no settings';
      section.appendChild(none);
    }
    holder.appendChild(section);
  }
  for (const [name, value] of Object.entries(model.values)) showValue(name, value);
}

function control(p) {
  const row = document.createElement('div');
  row.className = 'control';
  const label = document.createElement('span');
  label.textContent = p.pin !== undefined ? p.pin : p.name;
  row.appendChild(label);
  let element;
  const shown = document.createElement('span');
  shown.className = 'shown';
  if (p.datatype === 'choice') {
    element = document.createElement('select');
    for (const c of p.choices || []) {
      const o = document.createElement('option');
      o.value = c.label;
      o.textContent = c.label;
      o.dataset.value = c.value;
      element.appendChild(o);
    }
    element.addEventListener('change', () => send({ type: 'set', control: p.control, value: element.value }));
  } else if (p.datatype === 'bool') {
    element = document.createElement('input');
    element.type = 'checkbox';
    element.addEventListener('change', () => send({ type: 'set', control: p.control, value: element.checked ? 1 : 0 }));
  } else if (p.datatype === 'text') {
    element = document.createElement('input');
    element.type = 'text';
    element.readOnly = true;
  } else if (p.datatype === 'stream') {
    // Volts: a native range input, so that it takes a typed value as well as a drag.
    element = document.createElement('input');
    element.type = 'range';
    element.min = '-10';
    element.max = '10';
    element.step = '0.01';
    let last = null;
    const changed = () => {
      const v = Number(element.value);
      shown.textContent = `${v.toFixed(2)} V`;
      if (v !== last) send({ type: 'set', control: p.control, value: v });
      last = v;
    };
    element.addEventListener('input', changed);
    element.addEventListener('change', changed);
  } else {
    element = document.createElement('input');
    element.type = 'number';
    element.step = p.datatype === 'int' ? '1' : 'any';
    element.addEventListener('change', () => {
      if (element.value !== '') send({ type: 'set', control: p.control, value: Number(element.value) });
    });
    if (p.unit) shown.textContent = p.unit;
  }
  element.setAttribute('aria-label', p.control);
  element.name = p.control;
  row.appendChild(element);
  row.appendChild(shown);
  controls.set(p.control, { element, shown, datatype: p.datatype, choices: p.choices || [], unit: p.unit });
  return row;
}

function showValue(name, value) {
  model.values[name] = value;
  const c = controls.get(name);
  if (!c) return;
  const e = c.element;
  if (c.datatype === 'choice') {
    const item = c.choices.find((ch) => ch.label === value || ch.value === value || String(ch.value) === String(value));
    if (item) e.value = item.label;
  } else if (c.datatype === 'bool') {
    e.checked = Number(value) !== 0;
  } else if (c.datatype === 'text') {
    e.value = value === null || value === undefined ? '' : String(value);
  } else if (c.datatype === 'stream') {
    if (value !== null && value !== undefined) {
      const v = Number(value);
      if (v < Number(e.min)) e.min = String(Math.floor(v));
      if (v > Number(e.max)) e.max = String(Math.ceil(v));
      e.value = String(v);
      c.shown.textContent = `${v.toFixed(2)} V`;
    } else {
      c.shown.textContent = 'default';
    }
  } else if (value !== null && value !== undefined) {
    e.value = String(value);
  }
}

// ------------------------------------------------------------------ probes

const probe = { endpoint: null };

// An output's own signal; an input shows what drives it (its wire's output) or its setting.
function openProbe(endpoint, isInput) {
  let signal = endpoint;
  if (isInput) {
    const wire = model.patch.wires.find((w) => w[1] === endpoint);
    signal = wire ? wire[0] : null;
  }
  $('probe').hidden = false;
  $('probe-title').textContent = isInput ? `Probe: ${endpoint}${signal ? ` (from ${signal})` : ' (its setting)'}` : `Probe: ${endpoint}`;
  probe.endpoint = signal;
  probe.setting = signal ? null : endpoint;
  clearCanvas($('scope'));
  clearCanvas($('spectrum'));
  $('probe-value').textContent = signal ? '-' : showSetting(endpoint);
  send({ type: 'probe', endpoint: signal, window: Number($('probe-window').value) });
}

function showSetting(endpoint) {
  const v = model.values[endpoint];
  return v === null || v === undefined ? 'default' : typeof v === 'number' ? `${v} V` : String(v);
}

function clearCanvas(c) {
  const g = c.getContext('2d');
  g.fillStyle = '#0d1117';
  g.fillRect(0, 0, c.width, c.height);
}

function axes(g, c, xLabels, yLabels) {
  g.strokeStyle = '#30363d';
  g.fillStyle = '#8b949e';
  g.font = '10px sans-serif';
  g.lineWidth = 1;
  for (const [x, t] of xLabels) {
    g.beginPath(); g.moveTo(x, 0); g.lineTo(x, c.height - 14); g.stroke();
    g.fillText(t, Math.min(x + 2, c.width - 30), c.height - 3);
  }
  for (const [y, t] of yLabels) {
    g.beginPath(); g.moveTo(0, y); g.lineTo(c.width, y); g.stroke();
    g.fillText(t, 2, Math.max(y - 2, 10));
  }
}

function drawProbe(m) {
  if (m.endpoint !== probe.endpoint) return;
  if (m.value !== undefined) $('probe-value').textContent = `${m.value.toFixed(3)} V`;
  if (m.scope) {
    const c = $('scope'), g = c.getContext('2d');
    clearCanvas(c);
    const v = m.scope.volts;
    const top = Math.max(1, ...v.map(Math.abs));
    const h = c.height - 14, mid = h / 2;
    axes(g, c,
      [0, 0.25, 0.5, 0.75].map((f) => [f * c.width, `${(f * m.window).toFixed(0)} ms`]),
      [[4, `${top.toFixed(1)} V`], [mid, '0 V'], [h - 4, `${(-top).toFixed(1)} V`]]);
    g.strokeStyle = '#3fb950';
    g.lineWidth = 1.5;
    g.beginPath();
    const span = m.window / 1000;
    v.forEach((y, i) => {
      const x = (i * m.scope.secondsPerPoint / span) * c.width;
      const py = mid - (y / top) * (mid - 4);
      if (i === 0) g.moveTo(x, py); else g.lineTo(x, py);
    });
    g.stroke();
  }
  if (m.spectrum) {
    const c = $('spectrum'), g = c.getContext('2d');
    clearCanvas(c);
    const h = c.height - 14, low = 20, high = m.sampleRate / 2;
    const xOf = (f) => (Math.log(f / low) / Math.log(high / low)) * c.width;
    const yOf = (db) => ((20 - db) / 140) * h;
    axes(g, c, [100, 1000, 10000].filter((f) => f < high).map((f) => [xOf(f), f >= 1000 ? `${f / 1000} kHz` : `${f} Hz`]),
      [[yOf(0), '0 dB'], [yOf(-60), '-60 dB'], [yOf(-120), '-120 dB']]);
    g.strokeStyle = '#58a6ff';
    g.lineWidth = 1.2;
    g.beginPath();
    let started = false;
    m.spectrum.db.forEach((db, i) => {
      const f = i * m.spectrum.binHz;
      if (f < low) return;
      const x = xOf(f), y = Math.min(h, yOf(db));
      if (!started) { g.moveTo(x, y); started = true; } else g.lineTo(x, y);
    });
    g.stroke();
  }
}

$('probe-window').addEventListener('change', () => {
  if (probe.endpoint) send({ type: 'probe', endpoint: probe.endpoint, window: Number($('probe-window').value) });
});
$('probe-close').addEventListener('click', () => {
  probe.endpoint = null;
  $('probe').hidden = true;
  send({ type: 'probe', endpoint: null });
});

// ------------------------------------------------------------------ MIDI: the keyboard and the browser's MIDI input

const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

function buildKeyboard() {
  const on = !!(model.patch && model.patch.midi);
  $('keyboard').hidden = !on;
  const keys = $('keys');
  keys.textContent = '';
  if (!on) return;
  for (let note = 60; note <= 72; note++) {
    const name = `${NOTE_NAMES[note % 12]}${Math.floor(note / 12) - 1}`;
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = name;
    b.setAttribute('aria-label', name);
    if (name.includes('#')) b.classList.add('black');
    let down = false;
    const press = (e) => {
      if (e) e.preventDefault();
      if (down || !model.playing) return;
      down = true;
      b.classList.add('down');
      send({ type: 'midi', status: 0x90, data1: note, data2: 100 });
    };
    const release = () => {
      if (!down) return;
      down = false;
      b.classList.remove('down');
      send({ type: 'midi', status: 0x80, data1: note, data2: 0 });
    };
    b.addEventListener('pointerdown', press);
    b.addEventListener('pointerup', release);
    b.addEventListener('pointerleave', release);
    b.addEventListener('keydown', (e) => { if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) press(e); });
    b.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') release(); });
    keys.appendChild(b);
  }
  startMidiInput();
}

// The browser's MIDI inputs, where it has them: their channel messages go to the patch as the keys'.
let midiAccess = null;
function startMidiInput() {
  if (midiAccess || !navigator.requestMIDIAccess) return;
  navigator.requestMIDIAccess().then((access) => {
    midiAccess = access;
    const listen = () => {
      const names = [];
      for (const input of access.inputs.values()) {
        names.push(input.name);
        input.onmidimessage = (e) => {
          const [status, data1 = 0, data2 = 0] = e.data;
          if (status >= 0x80 && status <= 0xef && model.playing) send({ type: 'midi', status, data1, data2 });
        };
      }
      $('midi-in').textContent = names.length ? `(MIDI in: ${names.join(', ')})` : '';
    };
    access.onstatechange = listen;
    listen();
  }).catch(() => {});
}

// ------------------------------------------------------------------ sound

const audio = { context: null, node: null, ready: null };

async function startAudio(sampleRate, channels) {
  if (!audio.context || audio.context.sampleRate !== sampleRate) {
    if (audio.context) audio.context.close();
    audio.context = new AudioContext({ sampleRate, latencyHint: 'interactive' });
    audio.ready = audio.context.audioWorklet.addModule(`worklet.js?token=${token}`);
  }
  await audio.ready;
  await audio.context.resume();
  stopAudio();
  const node = new AudioWorkletNode(audio.context, 'patch-player', {
    numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [Math.min(channels, 2)],
    processorOptions: { channels, capacity: sampleRate * 4 },
  });
  node.port.onmessage = (e) => {
    const m = e.data;
    if (m.type !== 'consumed') return;
    if (audio.node === node) send({ type: 'consumed', frames: m.frames, underruns: m.underruns });
  };
  node.connect(audio.context.destination);
  audio.node = node;
  for (const f of audio.pending || []) node.port.postMessage(f, [f.samples.buffer]);
  audio.pending = [];
}

function stopAudio() {
  if (audio.node) {
    audio.node.port.postMessage({ type: 'end' });
    audio.node.disconnect();
    audio.node = null;
  }
}

function audioFrame(buffer) {
  const view = new DataView(buffer);
  const start = Number(view.getBigUint64(0, true));
  const samples = new Float32Array(buffer.slice(8));
  const message = { type: 'frames', start, samples };
  if (audio.node) audio.node.port.postMessage(message, [samples.buffer]);
  else (audio.pending = audio.pending || []).push(message);
}

// ------------------------------------------------------------------ the server

function showPlaying() {
  $('play').disabled = !model.patch || !model.patch.nodes;
  $('stop').disabled = !model.playing;
  const where = model.device ? `playing on the device, ${model.device}` : null;
  $('state').textContent = model.playing ? where || (model.listener ? 'playing here' : 'playing in another page') : 'stopped';
}

function handle(m) {
  if (typeof editorMessage === 'function') editorMessage(m);  // editor.js: edits, history, save
  switch (m.type) {
    case 'hello':
      model.patch = m.patch;
      model.values = m.patch.values || {};
      model.statuses = m.statuses || {};
      model.playing = m.playing;
      model.listener = false;
      model.device = m.device || null; // --device: the server's device plays, no page gets audio
      $('title').textContent = `patchhost serve: ${m.patch.file}`;
      $('underruns').textContent = String(m.underruns || 0);
      say(m.error || '');
      buildControls();
      buildKeyboard();
      drawGraph();
      showPlaying();
      break;
    case 'value':
      showValue(m.control, m.value);
      if (probe.setting === m.control) $('probe-value').textContent = showSetting(m.control);
      if (m.note) say(m.note);
      break;
    case 'statuses':
      model.statuses = m.statuses;
      showStatuses();
      break;
    case 'playing':
      model.playing = m.playing;
      model.listener = !!m.listener;
      if (m.playing && m.listener) {
        $('underruns').textContent = '0';
        startAudio(m.sampleRate, m.channels).catch((e) => say(`sound: ${e.message}`));
      }
      if (!m.playing) stopAudio();
      showPlaying();
      break;
    case 'probe':
      drawProbe(m);
      break;
    case 'underruns':
      $('underruns').textContent = String(m.count);
      break;
    case 'error':
      say(m.message);
      if (m.control !== undefined) showValue(m.control, m.value);
      break;
    case 'render':
    case 'renderView':
      renderMessage(m);
      break;
    case 'manual':
      manualMessage(m);
      break;
    default:
      break;
  }
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/socket?token=${encodeURIComponent(token)}`);
  socket.binaryType = 'arraybuffer';
  socket.onmessage = (e) => {
    if (typeof e.data === 'string') handle(JSON.parse(e.data));
    else audioFrame(e.data);
  };
  socket.onclose = (e) => {
    model.playing = false;
    stopAudio();
    showPlaying();
    $('play').disabled = true;
    $('state').textContent = `disconnected${e.reason ? `: ${e.reason}` : ''}`;
  };
}

$('play').addEventListener('click', async () => {
  // The audio context starts inside the click, where a browser lets it.
  if (!audio.context && model.patch) {
    audio.context = new AudioContext({ sampleRate: model.patch.sampleRate, latencyHint: 'interactive' });
    audio.ready = audio.context.audioWorklet.addModule(`worklet.js?token=${token}`);
  }
  if (audio.context) audio.context.resume();
  send({ type: 'play' });
});
$('stop').addEventListener('click', () => send({ type: 'stop' }));
// Once every script of the page has run (editor.js hooks the messages).
document.addEventListener('DOMContentLoaded', connect);
