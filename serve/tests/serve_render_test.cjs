// The page's Render and its manual, in Debian's chromium (headless, playwright-core), against
// `patchhost serve` with a server and a browser of the test's own, both stopped at the end.
//
//   node serve_render_test.cjs        (ctest runs it with PATCHHOST, PLUGINS, SCRATCH, NODE_MODULES)
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { PATCHHOST, PLUGINS, scratch, startServer, withBrowser, recordMessages, until } = require('./browser_support.cjs');

// SERVE_KEEP=1 keeps the folder (the screenshots) to look at.
const { dir: SCRATCH, writePatch } = scratch('serve-render');

// A saw through the filter and a rescaler; two outputs, one of them 16-bit in a folder of its own.
const PATCH = {
  sampleRate: 48000,
  blockSize: 64,
  duration: 3,
  sources: { osc: { type: 'saw', frequency: 220, amplitude: 5 }, lfo: { type: 'sine', frequency: 0.5, amplitude: 2 } },
  modules: {
    vcf: { library: 'svfilter', settings: { Pitch: 3, Resonance: 2, 'Reso is': 'Q' } },
    amp: { library: 'rescaler', settings: { 'In Low': -5, 'In High': 5, 'Out Low': -4, 'Out High': 4 } },
  },
  wires: [['osc', 'vcf.Signal'], ['vcf.Lowpass', 'amp.Input']],
  outputs: [
    { file: 'main.wav', signals: ['amp.Output', 'lfo'] },
    { file: 'sub/band16.wav', signals: ['vcf.Bandpass'], format: 'pcm16' },
  ],
};

async function openPage(browser, server) {
  const page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  const record = { texts: recordMessages(page) };
  await page.goto(server.url);
  await page.getByRole('group', { name: 'vcf' }).waitFor();
  return { page, record };
}

// How many pixels of a canvas differ from its background (its top left pixel).
function inkOf(page, name) {
  return page.getByRole('img', { name, exact: true }).evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) n++;
    return n;
  });
}

test('Render in the page: progress to 100 %, waveforms and spectra, downloads equal to patchhost render bit for bit', async () => {
  const file = writePatch('render.json', PATCH);
  const server = await startServer(file);
  const downloads = {};
  let done;
  try {
    await withBrowser(async (browser) => {
      const { page, record } = await openPage(browser, server);
      // The patch as it stands: a knob set in the page is rendered.
      await page.getByLabel('vcf.Pitch', { exact: true }).fill('5.5');
      await until('the value', () => record.texts.some((m) => m.type === 'value' && m.control === 'vcf.Pitch'));
      await page.getByRole('button', { name: 'Render', exact: true }).click();
      await until('the render', () => record.texts.some((m) => m.type === 'render' && m.state === 'done'), 60);
      done = record.texts.find((m) => m.type === 'render' && m.state === 'done');
      const progress = record.texts.filter((m) => m.type === 'render' && m.state === 'progress');
      assert.ok(progress.length > 0, 'progress messages');
      const last = progress[progress.length - 1];
      assert.equal(last.done, last.total, 'the last progress is the whole render');
      assert.equal(last.total, 3 * 48000);
      assert.equal(await page.getByRole('progressbar', { name: 'Render progress' }).evaluate((p) => p.value), 100);
      assert.deepEqual(done.files.map((f) => f.name), ['main.wav', 'band16.wav']);
      for (const f of done.files) {
        assert.ok(f.view.columns <= 4000 && f.view.min[0].length === f.view.columns, 'an envelope of at most 4000 columns');
        assert.ok(await inkOf(page, `Waveform of ${f.name}`) > 2000, `the waveform of ${f.name} is drawn`);
        assert.ok(await inkOf(page, `Spectrum of ${f.name}`) > 1000, `the spectrum of ${f.name} is drawn`);
        const link = page.getByRole('link', { name: `Download ${f.name}`, exact: true });
        const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
        downloads[f.name] = fs.readFileSync(await download.path());
      }
      // The sine of 2 V on the second channel: its envelope spans +-2 V.
      const main = done.files[0];
      assert.ok(Math.abs(Math.max(...main.view.max[1]) - 2) < 0.01 && Math.abs(Math.min(...main.view.min[1]) + 2) < 0.01);
      // The saw's spectrum peaks at 220 Hz.
      const db = main.spectrum.db[0];
      let peak = 1;
      for (let i = 1; i < db.length; i++) if (db[i] > db[peak]) peak = i;
      assert.ok(Math.abs(peak * main.spectrum.binHz - 220) <= 2 * main.spectrum.binHz, `the spectrum peaks at 220 Hz (${peak * main.spectrum.binHz})`);

      // Zoom: a drag across the first tenth asks the server for that range, the wheel zooms
      // further in, Reset zoom shows the whole file again.
      const wave = page.getByRole('img', { name: 'Waveform of main.wav', exact: true });
      await wave.scrollIntoViewIfNeeded();
      const box = await wave.boundingBox();
      const x0 = box.x + 56 * (box.width / 900);
      const plotWidth = (900 - 56 - 12) * (box.width / 900);
      await page.mouse.move(x0 + 1, box.y + 40);
      await page.mouse.down();
      await page.mouse.move(x0 + plotWidth * 0.1, box.y + 40, { steps: 4 });
      await page.mouse.up();
      const viewOf = () => record.texts.filter((m) => m.type === 'renderView' && m.file === 'main.wav').pop();
      await until('the zoomed view', () => viewOf() && viewOf().to < 0.5);
      const zoomed = viewOf();
      assert.ok(zoomed.from < 0.01 && Math.abs(zoomed.to - 0.3) < 0.02, `the drag's range (${zoomed.from} to ${zoomed.to})`);
      const before = record.texts.length;
      await page.mouse.move(x0 + plotWidth * 0.5, box.y + 40);
      await page.mouse.wheel(0, -100);
      await until('the wheel', () => record.texts.length > before && viewOf().to - viewOf().from < (zoomed.to - zoomed.from) * 0.6);
      await page.getByRole('button', { name: 'Reset zoom of main.wav' }).click();
      await until('the whole file', () => viewOf().from === 0 && viewOf().to === 3);
      await page.screenshot({ path: path.join(SCRATCH, 'render-panel.png'), fullPage: true });
      // A page opened later shows the latest render.
      const later = await openPage(browser, server);
      await later.page.getByRole('link', { name: 'Download band16.wav', exact: true }).waitFor();
      assert.ok(await inkOf(later.page, 'Waveform of main.wav') > 2000);
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
  // `patchhost render` of the same patch, with the knob as it was set.
  const same = JSON.parse(JSON.stringify(PATCH));
  same.modules.vcf.settings.Pitch = 5.5;
  const out = path.join(SCRATCH, 'rendered');
  const r = spawnSync(PATCHHOST, ['render', writePatch('same.json', same), '--out', out, '--plugins', PLUGINS], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.ok(downloads['main.wav'].equals(fs.readFileSync(path.join(out, 'main.wav'))), 'main.wav bit for bit');
  assert.ok(downloads['band16.wav'].equals(fs.readFileSync(path.join(out, 'sub', 'band16.wav'))), 'band16.wav bit for bit');
  // Nothing was written beside the patch, and the server's folder is gone with it.
  assert.ok(!fs.existsSync(path.join(SCRATCH, 'main.wav')) && !fs.existsSync(path.join(SCRATCH, 'sub')));
});

test('a long render runs beside the play without holding it up; Cancel render ends it, and one render at a time', async () => {
  // An hour of the patch, written nowhere (no outputs): the render takes seconds, the play goes on.
  const long = JSON.parse(JSON.stringify(PATCH));
  long.duration = 3600;
  long.play = ['amp.Output'];
  long.outputs = [];
  const server = await startServer(writePatch('long.json', long));
  try {
    await withBrowser(async (browser) => {
      const page = await browser.newPage();
      const record = { frames: 0 };
      record.texts = recordMessages(page, (b) => { record.frames += (b.length - 8) / 4; });
      await page.goto(server.url);
      await page.getByRole('group', { name: 'vcf' }).waitFor();
      await page.getByRole('button', { name: 'Play' }).click();
      await until('sound', () => record.frames >= 4800);
      await page.getByRole('button', { name: 'Render', exact: true }).click();
      await until('the render under way', () => record.texts.some((m) => m.type === 'render' && m.state === 'progress' && m.done > 0));
      const framesBefore = record.frames, t0 = Date.now();
      // A second render while this one runs is refused, in words.
      const refused = await page.evaluate(async () => {
        const s = new WebSocket(`ws://${location.host}/socket${location.search}`);
        const got = [];
        s.onmessage = (e) => got.push(JSON.parse(e.data));
        await new Promise((r) => { s.onopen = r; });
        s.send(JSON.stringify({ type: 'render' }));
        while (!got.some((m) => m.type === 'error')) await new Promise((r) => setTimeout(r, 10));
        s.close();
        return got.find((m) => m.type === 'error').message;
      });
      assert.match(refused, /a render is under way/);
      await new Promise((r) => setTimeout(r, 1500));
      const seconds = (Date.now() - t0) / 1000, played = (record.frames - framesBefore) / 48000;
      const progress = record.texts.filter((m) => m.type === 'render' && m.state === 'progress');
      assert.ok(progress[progress.length - 1].done < progress[progress.length - 1].total, 'still rendering');
      console.log(`# while rendering: ${played.toFixed(2)} s of sound in ${seconds.toFixed(2)} s, ${progress.length} progress messages`);
      assert.ok(played > 0.8 * seconds, 'the play is not held up by the render');
      const shown = await page.getByRole('progressbar', { name: 'Render progress' }).evaluate((p) => p.value);
      assert.ok(shown > 0 && shown < 100, `the bar moves (${shown} %)`);
      await page.getByRole('button', { name: 'Cancel render' }).click();
      await until('the stop', () => record.texts.some((m) => m.type === 'render' && m.state === 'cancelled'));
      assert.equal(await page.getByRole('status', { name: 'Render state' }).textContent(), 'the render was stopped');
      assert.ok(await page.getByRole('button', { name: 'Render', exact: true }).isEnabled());
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

// The paragraph of the manual's page that describes `pin` ("**C · Resonance** — ..."), as plain text.
function describedIn(page, pin) {
  const md = fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'modules', page), 'utf8');
  const p = md.split(/\n\s*\n/).find((x) => x.startsWith(`**`) && x.includes(` · ${pin}**`));
  return p.slice(p.indexOf(' — ') + 3).replace(/\s*\n\s*/g, ' ').replace(/\*\*/g, '').replace(/`/g, '').trim();
}

test('the manual in the page: a module\'s help with its pin table and pictures, a pin\'s description on hover, a library without a page', async () => {
  // A plug-in folder with the seven and a library the manual has no page for; the server runs in a
  // folder of its own, away from docs/.
  const plugins = path.join(SCRATCH, 'plugins');
  fs.mkdirSync(plugins, { recursive: true });
  for (const f of fs.readdirSync(PLUGINS)) if (f.endsWith('.so')) fs.symlinkSync(path.join(PLUGINS, f), path.join(plugins, f));
  fs.symlinkSync(path.join(process.env.FIXTURES, 'brokenmodule_clean.so'), path.join(plugins, 'extra.so'));
  const patch = JSON.parse(JSON.stringify(PATCH));
  patch.modules.odd = { library: 'extra' };
  patch.modules.seq = { library: 'stepsequencer' };
  patch.modules.wave = { library: 'waveplayer' };
  const file = writePatch('manual.json', patch);
  const elsewhere = fs.mkdtempSync(path.join(SCRATCH, 'cwd-'));
  const server = await startServer(file, [], { plugins, cwd: elsewhere });
  try {
    await withBrowser(async (browser) => {
      const { page, record } = await openPage(browser, server);
      await page.getByRole('button', { name: 'Help for vcf', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: /^SVF/ });
      await dialog.waitFor();
      // The pin table, generated from the module, and the prose.
      const rows = await dialog.locator('table tr').allTextContents();
      assert.ok(rows.some((r) => /^\s*2\s*Resonance\s*in\s*signal/.test(r)), `the pin table shows Resonance (${rows.slice(0, 8)})`);
      assert.match(await dialog.textContent(), /Name in Kelvane/);
      // Every picture of the page is served by the server, under the token.
      const images = dialog.locator('img');
      assert.ok(await images.count() >= 2);
      await until('the pictures', async () => (await images.evaluateAll((is) => is.every((i) => i.complete && i.naturalWidth > 0))));
      const src = await images.first().getAttribute('src');
      assert.match(src, /^manual\/modules\/images\/svfilter_panel\.svg\?token=[0-9a-f]+$/);
      const picture = await fetch(`http://127.0.0.1:${server.port}/${src}`);
      assert.equal(picture.status, 200);
      assert.equal(picture.headers.get('content-type'), 'image/svg+xml');
      assert.ok(Buffer.from(await picture.arrayBuffer()).equals(fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'modules', 'images', 'svfilter_panel.svg'))));
      assert.equal((await fetch(`http://127.0.0.1:${server.port}/manual/modules/images/svfilter_panel.svg`)).status, 403, 'a picture needs the token');
      assert.equal((await fetch(`http://127.0.0.1:${server.port}/manual/modules/images/..%2Fsvfilter.md?token=${server.token}`)).status, 404);
      await page.screenshot({ path: path.join(SCRATCH, 'manual-dialog.png') });
      // A link to another page of the manual opens it in the dialog.
      await dialog.getByRole('link', { name: 'all modules' }).click();
      await page.getByRole('dialog', { name: /Kelvane modules|modules/i }).getByRole('link', { name: 'Rescaler', exact: true }).waitFor();
      await page.getByRole('button', { name: 'Close manual' }).click();
      assert.equal(await page.getByRole('dialog').count(), 0);

      // A pin's description on hover: the manual's paragraph for it.
      const pinTitle = async (name) => {
        const port = page.getByRole('button', { name, exact: true });
        await port.hover();
        return port.locator('title').textContent();
      };
      assert.equal(await pinTitle('Probe vcf.Resonance'), `Resonance: ${describedIn('svfilter.md', 'Resonance')}`);
      assert.match(await pinTitle('Probe vcf.Bandpass'), /^Bandpass: volts, following Signal\./, 'one paragraph for four outputs');
      assert.match(await pinTitle('Probe seq.Step 7'), /^Step 7: volts, −10 to 10 V/, 'a run of pins, Step 1 … Step 16');
      const filePos = await page.locator('svg [aria-label="Probe wave.File Pos"] title').allTextContents();
      assert.equal(filePos.length, 2);
      assert.notEqual(filePos[0], filePos[1], 'an input and an output of one name, each with its own description');

      // A library without a page: said so, and its pin table from the module itself.
      await page.getByRole('button', { name: 'Help for odd', exact: true }).click();
      const none = page.getByRole('dialog', { name: 'odd (extra)' });
      await none.waitFor();
      await until('the table', async () => (await none.locator('table').count()) === 2);
      assert.match(await none.textContent(), /The manual has no page for extra \(Broken module\)/);
      const info = spawnSync(PATCHHOST, ['info', path.join(plugins, 'extra.so'), '--format', 'markdown'], { encoding: 'utf8' });
      assert.equal(info.status, 0, info.stderr);
      const pins = [...info.stdout.matchAll(/^\| \d+ \| `([^`]*)` \| (\w+) \|/gm)].map((m) => `${m[1]} ${m[2]}`);
      const shown = await none.locator('table').nth(1).locator('tbody tr').evaluateAll((rs) => rs.map((r) => `${r.cells[1].textContent} ${r.cells[2].textContent}`));
      assert.deepEqual(shown, pins, 'the pin table of patchhost info');
      await page.keyboard.press('Escape');
      assert.equal(await page.getByRole('dialog').count(), 0, 'Escape closes the manual');
      assert.match(await pinTitle('Probe odd.Gain'), /^Gain: a setting, float, default 1/);
      // A library the page may not have loaded.
      const refused = await page.evaluate(async () => {
        const s = new WebSocket(`ws://${location.host}/socket${location.search}`);
        const got = [];
        s.onmessage = (e) => got.push(JSON.parse(e.data));
        await new Promise((r) => { s.onopen = r; });
        s.send(JSON.stringify({ type: 'manual', library: '/usr/lib/x86_64-linux-gnu/libc.so.6' }));
        while (!got.some((m) => m.type === 'error')) await new Promise((r) => setTimeout(r, 10));
        return got.find((m) => m.type === 'error').message;
      });
      assert.match(refused, /no module library .* in the patch or in the plug-in folder/);
      assert.ok(record.texts.length > 0);
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});
