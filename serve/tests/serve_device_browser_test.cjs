// `patchhost serve --device` in a real browser: a JACK server of the test's own (dummy driver, under a
// name with this process's id), the server playing on it, Debian's chromium (headless,
// playwright-core) pressing Play and Stop. Everything started here is stopped here.
//
//   node serve_device_browser_test.cjs   (ctest runs it with PATCHHOST, PLUGINS, SCRATCH, NODE_MODULES)
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { scratch, startServer, withBrowser, recordMessages, until } = require('./browser_support.cjs');

const { dir: SCRATCH, writePatch } = scratch('serve-device');
const JACK = `serve-device-browser-${process.pid}`;
const env = { ...process.env, JACK_DEFAULT_SERVER: JACK, JACK_NO_START_SERVER: '1' };

// The JACK server, stopped with SIGTERM (never SIGKILL: JACK keeps a killed server's registration).
let jackd = null;
process.on('exit', () => { if (jackd && jackd.exitCode === null) jackd.kill('SIGTERM'); });
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : 15)));

async function startJack() {
  jackd = spawn('jackd', ['--no-realtime', '-d', 'dummy', '-r', '48000', '-p', '256'], { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => jackd.on('exit', resolve));
  for (let i = 0; i < 100; i++) {
    if (spawnSync('jack_lsp', [], { env, stdio: 'ignore' }).status === 0) return { exited };
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the JACK server did not start');
}

const PATCH = {
  sampleRate: 48000, blockSize: 64, duration: 60,
  sources: { osc: { type: 'saw', frequency: 110, amplitude: 5 } },
  modules: { vcf: { library: 'svfilter', settings: { Pitch: 3, Resonance: 2 } } },
  wires: [['osc', 'vcf.Signal']],
  play: ['vcf.Lowpass'],
};

test('Play plays on the device: the page says so and gets no audio frames; Stop stops it', async () => {
  const { exited: jackExited } = await startJack();
  const server = await startServer(writePatch('device.json', PATCH), ['--device'], { env });
  try {
    // The line after the address names the device.
    let device;
    await until('the device line', () => (device = /^serving .*\n(device: .*)$/m.exec(server.output())), 15);
    assert.equal(device[1], 'device: jack "system" at 48000 Hz, period 256, ports patchhost-serve:outport 0');
    // A mono patch on both sides of the stereo device.
    const connected = spawnSync('jack_lsp', ['-c', 'patchhost-serve:outport 0'], { env, encoding: 'utf8' }).stdout;
    assert.match(connected, /system:playback_1/);
    assert.match(connected, /system:playback_2/);
    await withBrowser(async (browser) => {
      const page = await browser.newPage();
      let binary = 0;
      recordMessages(page, () => { binary++; });
      await page.goto(server.url);
      await page.getByRole('group', { name: 'vcf' }).waitFor();
      await page.getByRole('button', { name: 'Play' }).click();
      // (Locators, not waitForFunction: the page's Content-Security-Policy forbids evaluating strings.)
      const state = page.locator('#state');
      await state.filter({ hasText: 'playing on the device' }).waitFor();
      assert.equal(await state.textContent(), 'playing on the device, jack "system"');
      await page.getByRole('group', { name: 'vcf' }).getByText('running').waitFor();
      await page.waitForTimeout(1000);
      assert.equal(binary, 0, 'the page got audio frames');
      console.log(`# underruns in 1 s on the device: ${await page.getByLabel('Underruns', { exact: true }).textContent()}`);
      // A page opened while it plays shows it too.
      const second = await browser.newPage();
      await second.goto(server.url);
      await second.locator('#state').filter({ hasText: 'playing on the device' }).waitFor();
      await page.getByRole('button', { name: 'Stop' }).click();
      await state.filter({ hasText: /^stopped$/ }).waitFor();
    });
  } finally {
    assert.equal((await server.stop()).code, 0, 'Ctrl-C ends serve with status 0');
    jackd.kill('SIGTERM');
    await jackExited;
  }
});
