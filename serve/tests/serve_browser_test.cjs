// `patchhost serve` in a real browser: Debian's chromium, headless, driven by playwright-core.
// Every test starts its own server on a free port (--port 0) and its own browser, and stops both.
//
//   node serve_browser_test.cjs        (ctest runs it with PATCHHOST, PLUGINS, SCRATCH, NODE_MODULES)
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const http = require('node:http');
const path = require('node:path');
const { PATCHHOST, PLUGINS, scratch, startServer, withBrowser, recordMessages, until, render } = require('./browser_support.cjs');

// SERVE_KEEP=1 keeps the folder (the screenshot serve-page.png, the recordings) to look at.
const { dir: SCRATCH, writePatch } = scratch('serve');

// A saw through the filter, its cutoff and resonance unwired (knobs); the filter's low pass is played.
const PATCH = {
  sampleRate: 48000,
  blockSize: 64,
  duration: 60,
  sources: { osc: { type: 'saw', frequency: 110, amplitude: 5 }, lfo: { type: 'sine', frequency: 0.5, amplitude: 1 } },
  modules: {
    vcf: { library: 'svfilter', settings: { Pitch: 3, Resonance: 2, 'Reso is': 'Q' } },
    amp: { library: 'rescaler', settings: { 'In Low': -5, 'In High': 5, 'Out Low': -4, 'Out High': 4 } },
  },
  wires: [['osc', 'vcf.Signal'], ['vcf.Lowpass', 'amp.Input']],
  outputs: [{ file: 'unused.wav', signals: ['amp.Output', 'vcf.Bandpass'] }],
};

// A page of the server, with every audio frame it was sent and every text message.
async function openPage(browser, server) {
  const page = await browser.newPage();
  const record = { frames: [] };
  record.texts = recordMessages(page, (b) => {
    if (record.firstAt === undefined) record.firstAt = Date.now();
    record.frames.push(b);
  });
  await page.goto(server.url);
  await page.getByRole('group', { name: 'vcf' }).waitFor();
  return { page, record };
}

// The samples of a float WAV file (its "data" chunk), and the frame count.
function wavSamples(file) {
  const b = fs.readFileSync(file);
  let at = 12;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'data') return new Float32Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// The audio frames joined by their start samples (each must follow the last one).
function joinFrames(frames) {
  const parts = [];
  let next = 0;
  for (const f of frames) {
    const start = Number(f.readBigUInt64LE(0));
    assert.equal(start, next, 'each frame starts where the last one ended');
    const samples = new Float32Array(f.buffer.slice(f.byteOffset + 8, f.byteOffset + f.length));
    parts.push(samples);
    next += samples.length / 2;
  }
  const all = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { all.set(p, o); o += p.length; }
  return all;
}

function framesOf(record) {
  let n = 0;
  for (const f of record.frames) n += (f.length - 8) / 8;
  return n;
}

test('the page shows every box and wire of the patch with their accessible names', async () => {
  const server = await startServer(writePatch('graph.json', PATCH));
  try {
    await withBrowser(async (browser) => {
      const { page } = await openPage(browser, server);
      for (const name of ['osc', 'lfo', 'vcf', 'amp']) await page.getByRole('group', { name, exact: true }).waitFor();
      assert.equal(await page.locator('svg [role=group]').count(), 4);
      const titles = await page.locator('svg path.wire > title').allTextContents();
      assert.deepEqual(titles.sort(), ['osc \u2192 vcf.Signal', 'vcf.Lowpass \u2192 amp.Input']);
      // Every unwired input, setting, choice and source parameter, named as the patch names it.
      for (const name of ['vcf.Pitch', 'vcf.Resonance', 'vcf.Freq Scale', 'vcf.Reso is', 'vcf.Resolution', 'amp.In Low',
        'osc.frequency', 'osc.amplitude', 'lfo.phase']) {
        assert.equal(await page.getByLabel(name, { exact: true }).count(), 1, name);
      }
      assert.equal(await page.getByLabel('vcf.Signal', { exact: true }).count(), 0, 'a wired input has no control');
      assert.equal(await page.getByLabel('vcf.Pitch', { exact: true }).inputValue(), '3');
      assert.equal(await page.getByLabel('vcf.Reso is', { exact: true }).inputValue(), 'Q');
      assert.equal(await page.getByLabel('osc.frequency', { exact: true }).inputValue(), '110');
      assert.match(await page.getByRole('group', { name: 'vcf' }).textContent(), /stopped/);
      await page.getByRole('button', { name: 'Play' }).waitFor();
      await page.getByRole('button', { name: 'Stop' }).waitFor();
      assert.equal(await page.getByLabel('Underruns', { exact: true }).textContent(), '0');
      // The layout is the same from one load to the next.
      const boxes = async () => page.locator('svg [role=group]').evaluateAll((gs) => gs.map((g) => g.getAttribute('transform')));
      const first = await boxes();
      await page.reload();
      await page.getByRole('group', { name: 'vcf' }).waitFor();
      assert.deepEqual(await boxes(), first);
      let bytes = 0;
      for (const file of ['/', '/app.js', '/worklet.js', '/style.css', '/elk.bundled.js'])
        bytes += Buffer.byteLength((await get(server.port, `${file}?token=${server.token}`)).body);
      console.log(`# the page's load size: ${(bytes / 1024).toFixed(0)} KiB`);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: path.join(SCRATCH, 'serve-page.png'), fullPage: true });
    });
  } finally {
    assert.equal((await server.stop()).code, 0, 'Ctrl-C ends serve with status 0');
  }
});

test('Play, a knob moved, Stop: the frames sent equal the recording, and its patch renders it bit for bit', async () => {
  const wav = path.join(SCRATCH, 'take.wav');
  const server = await startServer(writePatch('take-patch.json', PATCH), ['--record', wav]);
  let moved;
  try {
    await withBrowser(async (browser) => {
      const { page, record } = await openPage(browser, server);
      const clicked = Date.now();
      await page.getByRole('button', { name: 'Play' }).click();
      await until('0.5 s of sound', () => framesOf(record) >= 24000);
      console.log(`# Play to the first frame: ${record.firstAt - clicked} ms`);
      const knob = page.getByLabel('vcf.Pitch', { exact: true });
      await knob.fill('6.5');
      await until('the move', () => record.texts.some((m) => m.type === 'value' && m.control === 'vcf.Pitch'));
      moved = record.texts.find((m) => m.type === 'value' && m.control === 'vcf.Pitch');
      assert.equal(moved.value, 6.5);
      assert.equal(moved.sample % PATCH.blockSize, 0, 'a move takes effect at a block start');
      const at = framesOf(record);
      await until('0.5 s more', () => framesOf(record) >= at + 24000);
      await page.getByRole('button', { name: 'Stop' }).click();
      await until('the stop', () => record.texts.some((m) => m.type === 'playing' && m.playing === false));
      await until('the recording', () => /recorded /.test(server.output()), 5);
      const sent = joinFrames(record.frames);
      const recorded = wavSamples(wav);
      assert.equal(recorded.length, sent.length, 'the recording holds the frames sent');
      assert.ok(Buffer.from(recorded.buffer).equals(Buffer.from(sent.buffer)), 'the recording is the frames sent, bit for bit');
      console.log(`# knob move to its sample: ${moved.sample - moved.consumed} frames (${((moved.sample - moved.consumed) / 48).toFixed(1)} ms) after the last frame the page had played`);
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
  const json = path.join(SCRATCH, 'take.json');
  const patch = JSON.parse(fs.readFileSync(json, 'utf8'));
  assert.deepEqual(patch.changes, [{ time: moved.sample / PATCH.sampleRate, module: 'vcf', pin: 'Pitch', value: 6.5 }]);
  render(json, path.join(SCRATCH, 'rerender'));
  assert.ok(fs.readFileSync(path.join(SCRATCH, 'rerender', 'take.wav')).equals(fs.readFileSync(wav)), 'render FILE.json gives FILE.wav bit for bit');
  // The same patch without the move: equal up to the move's sample, different after it.
  delete patch.changes;
  const still = path.join(SCRATCH, 'still.json');
  fs.writeFileSync(still, JSON.stringify(patch));
  render(still, path.join(SCRATCH, 'still'));
  const a = wavSamples(wav), b = wavSamples(path.join(SCRATCH, 'still', 'take.wav'));
  let first = -1;
  for (let i = 0; i < a.length && first < 0; i++) if (a[i] !== b[i]) first = i;
  assert.ok(first >= 0, 'the move changed the sound');
  assert.ok(Math.floor(first / 2) >= moved.sample, `the first changed frame ${Math.floor(first / 2)} is not before the move's sample ${moved.sample}`);
  assert.ok(Math.floor(first / 2) < moved.sample + PATCH.blockSize, 'the move sounds within its block');
});

test('10 s of play: underruns counted and shown (reported, not failed on)', async () => {
  const server = await startServer(writePatch('long.json', PATCH));
  try {
    await withBrowser(async (browser) => {
      const { page, record } = await openPage(browser, server);
      const started = Date.now();
      const cpuBefore = cpuSeconds(server.child.pid);
      await page.getByRole('button', { name: 'Play' }).click();
      await until('10 s of sound', () => framesOf(record) >= 10 * 48000, 30);
      const seconds = (Date.now() - started) / 1000;
      const cpu = cpuSeconds(server.child.pid) - cpuBefore;
      console.log(`# the server's CPU while one page plays: ${(100 * cpu / seconds).toFixed(1)} % of one core`);
      const underruns = Number(await page.getByLabel('Underruns', { exact: true }).textContent());
      console.log(`# 10 s of sound in ${seconds.toFixed(2)} s of wall clock, ${underruns} underruns`);
      assert.ok(seconds > 9.5, 'the page\'s clock leads: no faster than real time');
      await page.getByRole('button', { name: 'Stop' }).click();
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

test('probes: a scope triggered on a rising zero crossing and a spectrum from the server, about 30 a second', async () => {
  const server = await startServer(writePatch('probe.json', PATCH));
  try {
    await withBrowser(async (browser) => {
      const { page, record } = await openPage(browser, server);
      // An input's probe shows what drives it: the saw of 110 Hz.
      await page.getByRole('button', { name: 'Probe vcf.Signal', exact: true }).click();
      await page.getByLabel('Window (ms)').selectOption('50');
      await page.getByRole('button', { name: 'Play' }).click();
      await until('probes', () => record.texts.filter((m) => m.type === 'probe' && m.scope).length >= 3);
      const t0 = Date.now(), n0 = record.texts.filter((m) => m.type === 'probe').length;
      await new Promise((r) => setTimeout(r, 2000));
      const rate = (record.texts.filter((m) => m.type === 'probe').length - n0) / ((Date.now() - t0) / 1000);
      console.log(`# probe updates: ${rate.toFixed(1)} a second`);
      assert.ok(rate > 15 && rate < 45, `about 30 probe updates a second (${rate})`);
      const m = record.texts.filter((x) => x.type === 'probe').pop();
      assert.equal(m.endpoint, 'osc');
      assert.equal(m.window, 50);
      assert.ok(m.scope.triggered);
      const v = m.scope.volts;
      assert.ok(Math.abs(v[0]) < 0.2 && v[1] > v[0], 'the trace starts at a rising zero crossing');
      assert.ok(Math.abs(v.length * m.scope.secondsPerPoint - 0.05) < 0.002, 'the trace spans the window');
      assert.ok(Math.max(...v) > 4.5 && Math.min(...v) < -4.5, 'the saw spans +-5 V');
      const db = m.spectrum.db;
      let peak = 1;
      for (let i = 1; i < db.length; i++) if (db[i] > db[peak]) peak = i;
      assert.ok(Math.abs(peak * m.spectrum.binHz - 110) <= 2 * m.spectrum.binHz, `the spectrum peaks at 110 Hz (${peak * m.spectrum.binHz})`);
      assert.match(await page.getByLabel('Probe value').textContent(), /^-?\d+\.\d{3} V$/);
      await page.getByRole('button', { name: 'Stop' }).click();
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

test('the on-screen keyboard plays the patch\'s MIDI sources, each key at a block start', async () => {
  const keys = {
    sampleRate: 48000, blockSize: 64, duration: 60,
    sources: { gate: { type: 'midi', signal: 'gate' }, pitch: { type: 'midi', signal: 'pitch' } },
    modules: { vcf: { library: 'svfilter' } },
    wires: [['pitch', 'vcf.Pitch']],
    outputs: [{ file: 'keys.wav', signals: ['gate', 'pitch'] }],
  };
  const server = await startServer(writePatch('keys.json', keys));
  let sent;
  try {
    await withBrowser(async (browser) => {
      const { page, record } = await openPage(browser, server);
      sent = record;
      const c4 = page.getByRole('button', { name: 'C4', exact: true });
      await page.getByRole('button', { name: 'Play' }).click();
      await until('sound', () => framesOf(record) >= 9600);
      await c4.dispatchEvent('pointerdown');
      const held = framesOf(record);
      await until('the key held', () => framesOf(record) >= held + 14400);
      await c4.dispatchEvent('pointerup');
      const released = framesOf(record);
      await until('the key released', () => framesOf(record) >= released + 14400);
      await page.getByRole('button', { name: 'Stop' }).click();
      await until('the stop', () => record.texts.some((m) => m.type === 'playing' && m.playing === false));
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
  const frames = joinFrames(sent.frames);
  const edges = keyEdges(frames);
  assert.equal(edges.length, 2, `the gate opens and closes once (${edges})`);
  for (const e of edges) assert.equal(e % 64, 0, 'a key takes effect at a block start');
  assert.ok(frames[2 * edges[0]] > 0 && frames[0] === 0, 'the gate is open while the key is held');
  assert.notEqual(frames[2 * edges[0] + 1], frames[2 * edges[0] - 1], 'the pitch follows the key');
});

function keyEdges(frames) {
  const edges = [];
  for (let f = 1; f < frames.length / 2; f++) if ((frames[2 * f] > 0) !== (frames[2 * f - 2] > 0)) edges.push(f);
  return edges;
}

test('two pages share the patch: a knob moved in one shows in the other', async () => {
  const server = await startServer(writePatch('shared.json', PATCH));
  try {
    await withBrowser(async (browser) => {
      const one = await openPage(browser, server);
      const two = await openPage(browser, server);
      await one.page.getByLabel('vcf.Resonance', { exact: true }).fill('4.25');
      await until('the other page', async () => (await two.page.getByLabel('vcf.Resonance', { exact: true }).inputValue()) === '4.25');
      await two.page.getByLabel('vcf.Reso is', { exact: true }).selectOption('1 Volt/4 dB');
      await until('the first page', async () => (await one.page.getByLabel('vcf.Reso is', { exact: true }).inputValue()) === '1 Volt/4 dB');
      await one.page.getByRole('button', { name: 'Play' }).click();
      await until('status running on the other page', async () => /running/.test(await two.page.getByRole('group', { name: 'vcf' }).textContent()));
      await two.page.getByRole('button', { name: 'Stop' }).click();
      await until('status stopped on the first page', async () => /stopped/.test(await one.page.getByRole('group', { name: 'vcf' }).textContent()));
      // A page opened later sees the values set.
      const three = await openPage(browser, server);
      assert.equal(await three.page.getByLabel('vcf.Resonance', { exact: true }).inputValue(), '4.25');
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

// User and system time of a process, in seconds.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // clock ticks of 1/100 s on Linux
}

function get(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, headers }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// A WebSocket handshake by hand; resolves with the status line.
function handshake(port, target, headers) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => {
      const lines = [`GET ${target} HTTP/1.1`, 'Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
        'Sec-WebSocket-Version: 13', ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`), '', ''];
      s.write(lines.join('\r\n'));
    });
    let got = '';
    s.on('data', (d) => {
      got += d;
      if (got.includes('\r\n')) { s.destroy(); resolve(got.split('\r\n')[0]); }
    });
    s.on('error', reject);
  });
}

test('refused: no token, a wrong Host, a foreign Origin; bad messages get an error and the session goes on', async () => {
  const server = await startServer(writePatch('secure.json', PATCH));
  try {
    const host = `127.0.0.1:${server.port}`;
    for (const [what, target, headers] of [
      ['no token', '/', {}],
      ['a wrong token', `/?token=${'0'.repeat(32)}`, {}],
      ['a sub-resource without the token', '/app.js', {}],
      ['a rebound name', `/?token=${server.token}`, { Host: `attacker.example:${server.port}` }],
      ['another port', `/?token=${server.token}`, { Host: `127.0.0.1:${server.port + 1}` }],
    ]) {
      const r = await get(server.port, target, headers);
      assert.equal(r.status, 403, what);
      assert.ok(!r.body.includes('vcf'), `${what}: nothing of the patch shows`);
    }
    assert.equal((await get(server.port, `/?token=${server.token}`)).status, 200);
    assert.equal((await get(server.port, `/?token=${server.token}`, { Host: `localhost:${server.port}` })).status, 200);
    const ws = `/socket?token=${server.token}`;
    assert.match(await handshake(server.port, ws, { Host: host, Origin: 'http://attacker.example' }), / 403 /);
    assert.match(await handshake(server.port, ws, { Host: host }), / 403 /, 'no Origin');
    assert.match(await handshake(server.port, `/socket?token=${'1'.repeat(32)}`, { Host: host, Origin: `http://${host}` }), / 403 /);
    assert.match(await handshake(server.port, ws, { Host: host, Origin: `http://${host}` }), / 101 /);

    await withBrowser(async (browser) => {
      const watcher = await openPage(browser, server);
      const { page } = await openPage(browser, server);
      const replies = await page.evaluate(async () => {
        const s = new WebSocket(`ws://${location.host}/socket${location.search}`);
        const got = [];
        s.onmessage = (e) => got.push(JSON.parse(e.data));
        await new Promise((r) => { s.onopen = r; });
        const ask = async (text) => {
          const n = got.length;
          s.send(text);
          while (got.length === n || got[got.length - 1].type === 'hello') await new Promise((r) => setTimeout(r, 10));
          return got[got.length - 1];
        };
        const r = {};
        r.malformed = await ask('{"type": "set", ');
        r.notObject = await ask('[1, 2]');
        r.unknownType = await ask('{"type": "dance"}');
        r.unknownPin = await ask('{"type": "set", "control": "vcf.Pitchh", "value": 1}');
        r.unknownModule = await ask('{"type": "set", "control": "nothing.Pitch", "value": 1}');
        r.nan = await ask('{"type": "set", "control": "vcf.Pitch", "value": NaN}');
        r.nanText = await ask('{"type": "set", "control": "vcf.Pitch", "value": "NaN"}');
        r.huge = await ask('{"type": "set", "control": "vcf.Pitch", "value": 1e308}');
        r.wired = await ask('{"type": "set", "control": "vcf.Signal", "value": 1}');
        r.badChoice = await ask('{"type": "set", "control": "vcf.Reso is", "value": "loud"}');
        r.badChoiceNumber = await ask('{"type": "set", "control": "vcf.Resolution", "value": 3}');
        r.textFrequency = await ask('{"type": "set", "control": "osc.frequency", "value": "fast"}');
        r.noFrames = await ask('{"type": "consumed", "frames": -5}');
        r.badMidi = await ask('{"type": "midi", "status": 300, "data1": 1}');
        r.midiWithoutSources = await ask('{"type": "midi", "status": 144, "data1": 60, "data2": 100}');
        r.badProbe = await ask('{"type": "probe", "endpoint": "vcf.Nothing"}');
        r.badWindow = await ask('{"type": "probe", "endpoint": "osc", "window": 1e9}');
        r.fine = await ask('{"type": "set", "control": "vcf.Pitch", "value": 1.5}');
        const closed = new Promise((resolve) => { s.onclose = (e) => resolve({ code: e.code, reason: e.reason }); });
        s.send('x'.repeat(10 * 1024 * 1024));
        r.oversized = await closed;
        return r;
      });
      for (const [what, reply] of Object.entries(replies)) {
        if (what === 'fine' || what === 'oversized') continue;
        assert.equal(reply.type, 'error', `${what}: ${JSON.stringify(reply)}`);
        assert.ok(reply.message.length > 0);
      }
      assert.match(replies.unknownType.message, /unknown message type "dance"/);
      assert.match(replies.unknownPin.message, /no control "vcf.Pitchh"/);
      assert.equal(replies.fine.type, 'value');
      assert.equal(replies.oversized.code, 1009, 'a 10 MB message closes its socket: message too big');
      assert.match(replies.oversized.reason, /message too big/);
      // The server and the other pages go on.
      await watcher.page.getByLabel('vcf.Pitch', { exact: true }).fill('2');
      await until('the value after the errors', async () => (await page.getByLabel('vcf.Pitch', { exact: true }).inputValue()) === '2');
      await page.reload();
      await page.getByRole('group', { name: 'vcf' }).waitFor();
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

test('a patch that cannot be loaded: the error of render, in the page and on the terminal', async () => {
  const bad = JSON.parse(JSON.stringify(PATCH));
  bad.modules.vcf.settings['Reso is'] = 'loud';
  const file = writePatch('bad.json', bad);
  const rendered = spawnSync(PATCHHOST, ['render', file, '--out', path.join(SCRATCH, 'bad'), '--plugins', PLUGINS], { encoding: 'utf8' });
  assert.notEqual(rendered.status, 0);
  const message = rendered.stderr.trim();
  const server = await startServer(file);
  try {
    await until('the message on the terminal', () => server.errors().includes(message), 5);
    await withBrowser(async (browser) => {
      const page = await browser.newPage();
      await page.goto(server.url);
      await until('the message in the page', async () => (await page.getByRole('alert').textContent()) === message.replace(/^patchhost: /, ''));
      assert.ok(await page.getByRole('button', { name: 'Play' }).isDisabled());
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

test('a port that is taken: a clear message and a non-zero status', async () => {
  const server = await startServer(writePatch('port.json', PATCH));
  try {
    const r = spawnSync(PATCHHOST, ['serve', path.join(SCRATCH, 'port.json'), '--port', String(server.port), '--plugins', PLUGINS],
      { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 1);
    assert.match(r.stderr, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${server.port}: .*in use.*--port 0`));
    assert.equal(r.stdout, '');
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});
