// A module that fails while `patchhost serve` plays it: its box shows "failed" on every page, the
// pages and the terminal show the error, and the server goes on (a second Play plays). Debian's
// chromium, headless, driven by playwright-core; the test's own server (--port 0) and browser.
//
//   node serve_failure_test.cjs   (ctest runs it with PATCHHOST, PLUGINS, FIXTURES, SCRATCH, NODE_MODULES)
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { PATCHHOST, PLUGINS, scratch, startServer, withBrowser, recordMessages, until } = require('./browser_support.cjs');

const { dir: SCRATCH } = scratch('serve-failure');

// A sine through the test module that reports a status that does not exist while its "Fail" is not 0.
const PATCH = {
  sampleRate: 48000,
  blockSize: 64,
  duration: 60,
  sources: { osc: { type: 'sine', frequency: 220, amplitude: 5 } },
  modules: {
    bad: { library: path.join(process.env.FIXTURES, 'statusfault.so'), settings: { Fail: 0 } },
    amp: { library: 'rescaler' },
  },
  wires: [['osc', 'bad.Input'], ['bad.Output', 'amp.Input']],
  play: ['amp.Output', 'osc'],
};

// A page of the server, with the audio frames' start samples and frame counts, and every text message.
async function openPage(browser, server) {
  const page = await browser.newPage();
  const record = { frames: [] };
  record.texts = recordMessages(page, (b) => record.frames.push({ start: Number(b.readBigUInt64LE(0)), frames: (b.length - 8) / 8 }));
  await page.goto(server.url);
  await page.getByRole('group', { name: 'bad', exact: true }).waitFor();
  return { page, record };
}

// The status the box shows, as its text and as its class.
async function boxStatus(page, name) {
  const box = page.getByRole('group', { name, exact: true });
  const shown = await box.locator('[data-status]').textContent();
  const classes = (await box.getAttribute('class')).split(/\s+/);
  return classes.includes(shown) ? shown : `${shown} (class ${classes.join(' ')})`;
}

async function setNumber(page, control, value) {
  const field = page.getByLabel(control, { exact: true });
  await field.fill(String(value));
  await field.dispatchEvent('change');
}

test('a module failing during play: "failed" on its box on every page, the error shown, and the server goes on', async () => {
  const file = path.join(SCRATCH, 'failing.json');
  fs.writeFileSync(file, JSON.stringify(PATCH, null, 2));
  // The render command says the same of the same failure.
  const failing = JSON.parse(JSON.stringify(PATCH));
  failing.duration = 0.5;
  failing.changes = [{ time: 0.1, module: 'bad', pin: 'Fail', value: 1 }];
  failing.outputs = [{ file: 'never.wav', signal: 'amp.Output' }];
  const renderFile = path.join(SCRATCH, 'render-failing.json');
  fs.writeFileSync(renderFile, JSON.stringify(failing));
  const rendered = spawnSync(PATCHHOST, ['render', renderFile, '--out', path.join(SCRATCH, 'out'), '--plugins', PLUGINS], { encoding: 'utf8' });
  assert.equal(rendered.status, 1);
  assert.match(rendered.stderr, /^patchhost: .*render-failing\.json: at \/modules\/bad: module "bad" \(StatusFault\) failed at sample 4800: it reported the status 7 on "Output"/);
  assert.ok(!fs.existsSync(path.join(SCRATCH, 'out', 'never.wav')), 'no output of a failed render');

  const server = await startServer(file);
  try {
    await withBrowser(async (browser) => {
      const one = await openPage(browser, server);
      const two = await openPage(browser, server);
      await one.page.getByRole('button', { name: 'Play' }).click();
      await until('sound', () => one.record.frames.reduce((n, f) => n + f.frames, 0) >= 4800);
      await until('running on the other page', async () => (await boxStatus(two.page, 'bad')) === 'running');

      await setNumber(one.page, 'bad.Fail', 1);
      for (const { page, record } of [one, two]) {
        await until('"failed" on the box', async () => (await boxStatus(page, 'bad')) === 'failed');
        assert.equal(await boxStatus(page, 'amp'), 'stopped', 'the other module is not the one that failed');
        await until('the error in the page', async () => /module "bad" \(StatusFault\) failed at sample \d+/.test(await page.getByRole('alert').textContent()));
        assert.ok(record.texts.some((m) => m.type === 'playing' && m.playing === false && m.reason === 'the patch failed'));
        assert.ok(await page.getByRole('button', { name: 'Play' }).isEnabled());
      }
      const error = one.record.texts.find((m) => m.type === 'error').message;
      assert.match(error, /failing\.json: at \/modules\/bad: module "bad"/, 'the error names the patch file and the place');
      await until('the error on the terminal', () => server.errors().includes(`patchhost: ${error}`), 5);
      // A page opened afterwards is told too.
      const three = await openPage(browser, server);
      await until('"failed" on a new page', async () => (await boxStatus(three.page, 'bad')) === 'failed');

      // The server goes on: with Fail back at 0, Play plays again from sample 0 and the box runs.
      await setNumber(one.page, 'bad.Fail', 0);
      await until('the value on the other page', async () => (await two.page.getByLabel('bad.Fail', { exact: true }).inputValue()) === '0');
      const before = one.record.frames.length;
      await one.page.getByRole('button', { name: 'Play' }).click();
      await until('sound again', () => one.record.frames.slice(before).reduce((n, f) => n + f.frames, 0) >= 9600);
      assert.equal(one.record.frames[before].start, 0, 'a new play starts at sample 0');
      for (const { page } of [one, two, three]) await until('running again', async () => (await boxStatus(page, 'bad')) === 'running');
      await one.page.getByRole('button', { name: 'Stop' }).click();
      await until('stopped', async () => (await boxStatus(two.page, 'bad')) === 'stopped');
    });
  } finally {
    assert.equal((await server.stop()).code, 0, 'Ctrl-C ends serve with status 0');
  }
});
