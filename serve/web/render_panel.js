// The page's Render panel: renders the patch as it stands on the server (the code of `patchhost
// render`), shows the progress, then each output file's waveform (a min/max envelope per pixel
// column that the server computes for the range shown: drag to zoom into a range, the wheel zooms
// around the pointer, "Reset zoom" shows the whole file) and its spectrum, with a download link.
// Uses app.js's `send`, `token` and `$`. The messages are in serve/PROTOCOL.md, "Render".
'use strict';

const renderPanel = { files: new Map() };  // name -> { file, view, from, to, canvas, spectrum }

const PLOT = { left: 56, right: 12, top: 8, bottom: 30, lane: 110 };
const CHANNEL_COLOURS = ['#3fb950', '#58a6ff', '#d29922', '#f778ba', '#a5a5ff', '#ff7b72'];

function buildRenderPanel() {
  const holder = $('render');
  holder.textContent = '';
  const h = document.createElement('h2');
  h.textContent = 'Render';
  holder.appendChild(h);
  const bar = document.createElement('div');
  bar.className = 'render-bar';
  const go = document.createElement('button');
  go.type = 'button';
  go.id = 'render-start';
  go.textContent = 'Render';
  go.addEventListener('click', () => send({ type: 'render' }));
  const stop = document.createElement('button');
  stop.type = 'button';
  stop.id = 'render-stop';
  stop.textContent = 'Cancel render';
  stop.disabled = true;
  stop.addEventListener('click', () => send({ type: 'renderStop' }));
  const progress = document.createElement('progress');
  progress.id = 'render-progress';
  progress.max = 100;
  progress.value = 0;
  progress.setAttribute('aria-label', 'Render progress');
  const percent = document.createElement('span');
  percent.id = 'render-percent';
  percent.textContent = '';
  const state = document.createElement('span');
  state.id = 'render-state';
  state.setAttribute('role', 'status');
  state.setAttribute('aria-label', 'Render state');
  bar.append(go, stop, progress, percent, state);
  holder.appendChild(bar);
  const results = document.createElement('div');
  results.id = 'render-results';
  holder.appendChild(results);
}

function showRenderProgress(done, total) {
  const value = total > 0 ? Math.min(100, (100 * done) / total) : 0;
  $('render-progress').value = value;
  $('render-percent').textContent = `${value.toFixed(0)} %`;
}

function renderMessage(m) {
  if (m.type === 'renderView') {
    const r = renderPanel.files.get(m.file);
    if (r) { r.view = m; drawWaveform(r); }
    return;
  }
  const running = m.state === 'started' || m.state === 'progress';
  $('render-start').disabled = running;
  $('render-stop').disabled = !running;
  switch (m.state) {
    case 'started':
      showRenderProgress(0, 1);
      $('render-state').textContent = 'rendering';
      break;
    case 'progress':
      showRenderProgress(m.done, m.total);
      break;
    case 'done':
      showRenderProgress(1, 1);
      $('render-state').textContent = m.files.length ? `rendered: ${m.files.map((f) => f.name).join(', ')}` : 'rendered, no outputs';
      if (m.warnings && m.warnings.length) $('render-state').textContent += ` (warning: ${m.warnings.join('; ')})`;
      showRenderResults(m.files);
      break;
    case 'cancelled':
    case 'error':
      $('render-state').textContent = m.message;
      if (m.state === 'error') say(m.message);
      break;
    default:
      break;
  }
}

function showRenderResults(files) {
  const holder = $('render-results');
  holder.textContent = '';
  renderPanel.files.clear();
  for (const f of files) {
    const box = document.createElement('section');
    box.className = 'render-file';
    box.setAttribute('aria-label', `Rendered ${f.name}`);
    const h = document.createElement('h3');
    h.textContent = f.name;
    box.appendChild(h);
    const info = document.createElement('div');
    info.className = 'render-info';
    info.textContent = `${f.seconds.toFixed(3)} s, ${f.channels} channel${f.channels === 1 ? '' : 's'} (${f.signals.join(', ')}), peak ${f.peakVolts.toFixed(3)} V, RMS ${f.rmsVolts.toFixed(3)} V `;
    const link = document.createElement('a');
    link.href = `render/${encodeURIComponent(f.name)}?token=${encodeURIComponent(token)}`;
    link.download = f.name;
    link.textContent = `Download ${f.name}`;
    info.appendChild(link);
    const reset = document.createElement('button');
    reset.type = 'button';
    reset.textContent = 'Reset zoom';
    reset.setAttribute('aria-label', `Reset zoom of ${f.name}`);
    info.appendChild(reset);
    box.appendChild(info);
    const canvas = document.createElement('canvas');
    canvas.width = 900;
    canvas.height = PLOT.top + PLOT.bottom + PLOT.lane * f.channels;
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `Waveform of ${f.name}`);
    canvas.className = 'waveform';
    box.appendChild(canvas);
    const spectrum = document.createElement('canvas');
    spectrum.width = 900;
    spectrum.height = 240;
    spectrum.setAttribute('role', 'img');
    spectrum.setAttribute('aria-label', `Spectrum of ${f.name}`);
    spectrum.className = 'spectrum';
    box.appendChild(spectrum);
    holder.appendChild(box);
    const r = { file: f, view: f.view, canvas, spectrum, seconds: f.frames / f.sampleRate };
    renderPanel.files.set(f.name, r);
    reset.addEventListener('click', () => askView(r, 0, r.seconds));
    zoomable(r);
    drawWaveform(r);
    drawSpectrum(r);
  }
}

function plotWidth(canvas) { return canvas.width - PLOT.left - PLOT.right; }

function askView(r, from, to) {
  from = Math.max(0, from);
  to = Math.min(r.seconds, to);
  // No closer than a handful of samples across the plot.
  const least = 8 / r.file.sampleRate;
  if (to - from < least) { const mid = (from + to) / 2; from = Math.max(0, mid - least / 2); to = Math.min(r.seconds, from + least); }
  if (!(to > from)) return;
  send({ type: 'renderView', file: r.file.name, from, to, columns: Math.min(4000, plotWidth(r.canvas)) });
}

// Drag across a range to zoom into it; the wheel zooms around the pointer.
function zoomable(r) {
  const c = r.canvas;
  const timeAt = (clientX) => {
    const box = c.getBoundingClientRect();
    const x = ((clientX - box.left) * c.width) / box.width - PLOT.left;
    const f = Math.min(1, Math.max(0, x / plotWidth(c)));
    return r.view.from + f * (r.view.to - r.view.from);
  };
  let dragFrom = null;
  c.addEventListener('pointerdown', (e) => { dragFrom = { x: e.clientX, t: timeAt(e.clientX) }; c.setPointerCapture(e.pointerId); });
  c.addEventListener('pointerup', (e) => {
    if (!dragFrom) return;
    const t = timeAt(e.clientX);
    if (Math.abs(e.clientX - dragFrom.x) > 4) askView(r, Math.min(t, dragFrom.t), Math.max(t, dragFrom.t));
    dragFrom = null;
  });
  c.addEventListener('wheel', (e) => {
    e.preventDefault();
    const t = timeAt(e.clientX);
    const k = e.deltaY < 0 ? 0.5 : 2;
    askView(r, t - (t - r.view.from) * k, t + (r.view.to - t) * k);
  }, { passive: false });
}

function niceStep(span, count) {
  const raw = span / count;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

function drawWaveform(r) {
  const c = r.canvas, g = c.getContext('2d'), v = r.view;
  g.fillStyle = '#0d1117';
  g.fillRect(0, 0, c.width, c.height);
  const w = plotWidth(c);
  const span = v.to - v.from;
  g.font = '11px sans-serif';
  // Seconds along the bottom.
  const step = niceStep(span, 8);
  const digits = Math.max(0, -Math.floor(Math.log10(step)));
  const bottom = c.height - PLOT.bottom;
  for (let t = Math.ceil(v.from / step) * step; t <= v.to + step * 1e-9; t += step) {
    const x = PLOT.left + ((t - v.from) / span) * w;
    g.strokeStyle = '#30363d';
    g.beginPath(); g.moveTo(x, PLOT.top); g.lineTo(x, bottom); g.stroke();
    g.fillStyle = '#8b949e';
    g.fillText(t.toFixed(digits), x - 10, bottom + 13);
  }
  g.fillText('time (s)', PLOT.left + w - 44, c.height - 3);
  for (let ch = 0; ch < r.file.channels; ch++) {
    const top = PLOT.top + ch * PLOT.lane, h = PLOT.lane - 10;
    const mins = v.min[ch], maxs = v.max[ch];
    let lo = Infinity, hi = -Infinity;
    for (let k = 0; k < v.columns; k++) {
      if (mins[k] !== null) lo = Math.min(lo, mins[k]);
      if (maxs[k] !== null) hi = Math.max(hi, maxs[k]);
    }
    if (!(hi >= lo)) { lo = -1; hi = 1; }
    if (hi - lo < 0.01) { lo -= 0.05; hi += 0.05; }
    const pad = (hi - lo) * 0.05;
    lo -= pad; hi += pad;
    const y = (volts) => top + ((hi - volts) / (hi - lo)) * h;
    g.strokeStyle = '#30363d';
    g.strokeRect(PLOT.left, top, w, h);
    g.fillStyle = '#8b949e';
    g.fillText(`${hi.toFixed(2)} V`, 2, top + 10);
    g.fillText(`${lo.toFixed(2)} V`, 2, top + h);
    if (lo < 0 && hi > 0) {
      g.beginPath(); g.moveTo(PLOT.left, y(0)); g.lineTo(PLOT.left + w, y(0)); g.stroke();
      g.fillText('0 V', 2, y(0) + 4);
    }
    g.fillStyle = CHANNEL_COLOURS[ch % CHANNEL_COLOURS.length];
    g.strokeStyle = g.fillStyle;
    const dx = w / v.columns;
    for (let k = 0; k < v.columns; k++) {
      if (mins[k] === null || maxs[k] === null) continue;
      const y0 = y(maxs[k]), y1 = y(mins[k]);
      g.fillRect(PLOT.left + k * dx, y0, Math.max(1, dx), Math.max(1, y1 - y0));
    }
    if (dx > 3) {
      // Samples far apart: a line from one to the next.
      g.beginPath();
      for (let k = 0; k < v.columns; k++) {
        if (mins[k] === null) continue;
        const x = PLOT.left + (k + 0.5) * dx, yy = y((mins[k] + maxs[k]) / 2);
        if (k === 0) g.moveTo(x, yy); else g.lineTo(x, yy);
      }
      g.stroke();
    }
    g.fillText(r.file.signals[ch] || `channel ${ch + 1}`, PLOT.left + 4, top + 12);
  }
}

function drawSpectrum(r) {
  const c = r.spectrum, g = c.getContext('2d'), s = r.file.spectrum;
  g.fillStyle = '#0d1117';
  g.fillRect(0, 0, c.width, c.height);
  const w = plotWidth(c), h = c.height - PLOT.top - PLOT.bottom;
  const low = 20, high = r.file.sampleRate / 2;
  const xOf = (f) => PLOT.left + (Math.log(f / low) / Math.log(high / low)) * w;
  const yOf = (db) => PLOT.top + ((20 - Math.max(-140, Math.min(20, db))) / 160) * h;
  g.font = '11px sans-serif';
  g.strokeStyle = '#30363d';
  g.fillStyle = '#8b949e';
  for (const f of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000].filter((x) => x <= high)) {
    const x = xOf(f);
    g.beginPath(); g.moveTo(x, PLOT.top); g.lineTo(x, PLOT.top + h); g.stroke();
    g.fillText(f >= 1000 ? `${f / 1000}k` : String(f), x - 8, PLOT.top + h + 13);
  }
  for (const db of [0, -40, -80, -120]) {
    const y = yOf(db);
    g.beginPath(); g.moveTo(PLOT.left, y); g.lineTo(PLOT.left + w, y); g.stroke();
    g.fillText(`${db} dB`, 2, y + 4);
  }
  g.fillText('frequency (Hz)', PLOT.left + w - 80, c.height - 3);
  g.fillText('dB re 1 V peak', PLOT.left + 4, PLOT.top + 10);
  s.db.forEach((row, ch) => {
    g.strokeStyle = CHANNEL_COLOURS[ch % CHANNEL_COLOURS.length];
    g.lineWidth = 1.2;
    g.beginPath();
    let started = false;
    row.forEach((db, i) => {
      const f = i * s.binHz;
      if (f < low) return;
      const x = xOf(f), y = yOf(db);
      if (!started) { g.moveTo(x, y); started = true; } else g.lineTo(x, y);
    });
    g.stroke();
    g.fillStyle = g.strokeStyle;
    g.fillText(r.file.signals[ch] || `channel ${ch + 1}`, PLOT.left + w - 160, PLOT.top + 24 + 13 * ch);
  });
  g.lineWidth = 1;
}

buildRenderPanel();
