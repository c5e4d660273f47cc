// Building a patch in the page of `patchhost serve`, in a real browser (Debian's chromium, headless,
// driven by playwright-core): from a patch file that does not exist yet to examples/rescaler_sine.json,
// saved and rendered; wiring refused; Undo and Redo; a file changed on disk; Save As; two pages.
// Every test starts its own server on a free port (--port 0) and its own browser, and stops both.
//
//   node serve_editor_test.cjs        (ctest runs it with PATCHHOST, PLUGINS, SCRATCH, NODE_MODULES)
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PATCHHOST, PLUGINS, scratch, startServer, withBrowser, recordMessages, until, render } = require('./browser_support.cjs');

const EXAMPLE = path.join(__dirname, '..', '..', 'examples', 'rescaler_sine.json');
// SERVE_KEEP=1 keeps the folder (the screenshot serve-editor.png, the saved patches) to look at.
const { dir: SCRATCH } = scratch('serve-editor');

// A page of the server, with every text message it was sent.
async function openPage(browser, server) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
  const texts = recordMessages(page);
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Add module' }).waitFor();
  await until('the hello', () => texts.some((m) => m.type === 'hello'));
  const button = (name) => page.getByRole('button', { name, exact: true });
  // Sends what `act` does and waits for the server's answer to it (the new patch, or an error).
  const answer = async (act) => {
    const n = texts.length;
    await act();
    await until('the answer', () => texts.slice(n).some((m) => m.type === 'patch' || m.type === 'error' || m.type === 'editor'));
    return texts.slice(n).find((m) => m.type === 'patch' || m.type === 'error' || m.type === 'editor');
  };
  return { page, texts, button, answer };
}

// Sets a control as a user types it: the field, then Tab (its change).
async function type(p, label, value) {
  const n = p.texts.length;
  await p.page.getByLabel(label, { exact: true }).fill(String(value));
  await p.page.getByLabel(label, { exact: true }).press('Tab');
  // A knob's value, then the history's state; an edit's new patch; or a refusal.
  await until(`${label} taken`, () => p.texts.slice(n).some((m) => m.type === 'editor' || m.type === 'patch' || m.type === 'error'));
}

// From nothing to the patch of examples/rescaler_sine.json.
async function buildExample(p) {
  const { page, button, answer } = p;
  await type(p, 'Duration', 2);
  await page.getByLabel('Source', { exact: true }).selectOption('sine');
  assert.equal((await answer(() => button('Add source').click())).name, 'sine1', 'a new source is named after its type');
  await page.getByRole('group', { name: 'sine1', exact: true }).click();
  await page.getByLabel('New name', { exact: true }).fill('osc');
  await answer(() => button('Rename').click());
  await page.getByRole('group', { name: 'osc', exact: true }).waitFor();
  // The module list: each of the collection's modules with its description.
  const listed = await page.getByLabel('Module', { exact: true }).locator('option').allTextContents();
  assert.ok(listed.includes('rescaler: Rescaler \u2014 map one voltage range onto another'), listed.join('\n'));
  assert.equal(listed.length, 7, 'the seven modules of the plug-in folder');
  await page.getByLabel('Module', { exact: true }).selectOption('rescaler');
  assert.equal((await answer(() => button('Add module').click())).name, 'rescaler1');
  await page.getByRole('group', { name: 'rescaler1', exact: true }).click();
  await page.getByLabel('New name', { exact: true }).fill('rescale');
  await answer(() => button('Rename').click());
  await page.getByRole('group', { name: 'rescale', exact: true }).waitFor();
  // Click an output, then an input.
  await button('Wire from osc').click();
  await answer(() => button('Wire to rescale.Input').click());
  await button('Wire osc \u2192 rescale.Input').waitFor({ state: 'attached' });
  await type(p, 'osc.frequency', 220);
  // Each setting typed wrong first, then as the example has it (one step of Undo each).
  for (const [pin, value] of [['In Low', -5], ['In High', 5], ['Out Low', 0], ['Out High', 10]]) {
    await type(p, `rescale.${pin}`, value + 1);
    await type(p, `rescale.${pin}`, value);
  }
  await page.getByLabel('New output file', { exact: true }).fill('rescaler_sine.wav');
  await page.getByLabel('New output signal', { exact: true }).selectOption('osc');
  await answer(() => button('Add output').click());
  await page.getByLabel('Signal for output 1', { exact: true }).selectOption('rescale.Output');
  await answer(() => button('Add signal to output 1').click());
  await button('Remove rescale.Output from output 1').waitFor();
}

async function undoAll(p) {
  let steps = 0;
  while (!(await p.button('Undo').isDisabled())) {
    await p.answer(() => p.button('Undo').click());
    steps++;
  }
  return steps;
}

async function redoAll(p) {
  let steps = 0;
  while (!(await p.button('Redo').isDisabled())) {
    await p.answer(() => p.button('Redo').click());
    steps++;
  }
  return steps;
}

test('from a file not yet there to rescaler_sine.json: built in the page, saved, rendered bit for bit; Undo and Redo', async () => {
  const file = path.join(SCRATCH, 'built', 'rescaler_sine.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const server = await startServer(file);
  try {
    assert.match(server.output(), /does not exist yet: an empty patch \(44100 Hz, blocks of 256, 10 s\)/);
    await withBrowser(async (browser) => {
      const p = await openPage(browser, server);
      const { page, button, answer } = p;
      assert.equal(await page.locator('svg [role=group]').count(), 0, 'an empty patch');
      assert.match(await page.locator('#saved-state').textContent(), /not saved yet/);
      await buildExample(p);

      // What the patch format refuses is not made, and the page says why.
      await button('Wire from rescale.Output').click();
      let said = await answer(() => button('Wire from osc').click());
      assert.equal(said.type, 'error');
      assert.match(await page.getByRole('alert').textContent(), /a wire goes to "module\.pin", not to "osc"/);
      await button('Wire from rescale.Output').click();
      said = await answer(() => button('Wire to rescale.Input').click());
      assert.match(said.message, /wiring loop/);
      assert.match(await page.getByRole('alert').textContent(), /wiring loop/);
      assert.equal(await button('Wire osc \u2192 rescale.Input').count(), 1, 'the wire that was there stays');
      assert.equal(await page.locator('svg path.wire').count(), 1);
      assert.ok(!fs.existsSync(file), 'nothing written before Save');

      await answer(() => button('Save').click());
      await until('saved', async () => /: saved$/.test(await page.locator('#saved-state').textContent()));
      const saved = fs.readFileSync(file);
      const example = JSON.parse(fs.readFileSync(EXAMPLE, 'utf8'));
      const built = JSON.parse(saved);
      assert.deepEqual(built.wires, example.wires);
      assert.deepEqual(built.outputs, example.outputs);
      assert.deepEqual(built.modules, example.modules);
      assert.equal(built.duration, example.duration);
      render(file, path.join(SCRATCH, 'render-built'));
      render(EXAMPLE, path.join(SCRATCH, 'render-example'));
      assert.ok(fs.readFileSync(path.join(SCRATCH, 'render-built', 'rescaler_sine.wav'))
        .equals(fs.readFileSync(path.join(SCRATCH, 'render-example', 'rescaler_sine.wav'))), 'the render of the saved patch equals the example\'s, bit for bit');
      await page.locator('#graph svg').waitFor();
      await page.screenshot({ path: path.join(SCRATCH, 'serve-editor.png'), clip: { x: 0, y: 0, width: 1200, height: 560 } });

      // Undo back to the empty patch, Redo to the full one.
      const undone = await undoAll(p);
      assert.equal(await page.locator('svg [role=group]').count(), 0);
      await answer(() => button('Save').click());
      assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "sampleRate": 44100,\n  "blockSize": 256,\n  "duration": 10.0\n}\n', 'the empty patch saved');
      assert.equal(await redoAll(p), undone);
      await button('Wire osc \u2192 rescale.Input').waitFor({ state: 'attached' });
      await answer(() => button('Save').click());
      assert.ok(fs.readFileSync(file).equals(saved), 'Undo to empty and Redo to full give the same saved file');
      console.log(`# ${undone} steps of Undo from the empty patch to rescaler_sine.json`);
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

test('a file changed on disk is not overwritten; Save As takes a new name in the folder only', async () => {
  const folder = path.join(SCRATCH, 'disk');
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'p.json');
  fs.copyFileSync(EXAMPLE, file);
  const server = await startServer(file);
  try {
    await withBrowser(async (browser) => {
      const p = await openPage(browser, server);
      const { page, button, answer } = p;
      await page.getByRole('group', { name: 'rescale', exact: true }).waitFor();
      const other = '{"sampleRate": 48000, "duration": 1}\n';
      fs.writeFileSync(file, other);
      await type(p, 'Duration', 3);
      const said = await answer(() => button('Save').click());
      assert.equal(said.type, 'error');
      assert.ok(said.offerSaveAs);
      assert.match(await page.getByRole('alert').textContent(), /changed on disk .* not overwritten/);
      assert.match(await page.getByRole('status', { name: 'Edit note' }).textContent(), /Save As/);
      assert.equal(fs.readFileSync(file, 'utf8'), other, 'the other program\'s file stays');
      const outside = path.join(SCRATCH, 'outside.json');
      for (const [name, why] of [['../x.json', /not a path/], [outside, /not a path/], ['x.txt', /ends in \.json/], ['p.json', /exists/]]) {
        await page.getByLabel('Save As file name', { exact: true }).fill(name);
        const r = await answer(() => button('Save As').click());
        assert.equal(r.type, 'error', name);
        assert.match(await page.getByRole('alert').textContent(), why, name);
      }
      assert.ok(!fs.existsSync(path.join(SCRATCH, 'x.json')) && !fs.existsSync(outside));
      await page.getByLabel('Save As file name', { exact: true }).fill('mine.json');
      await answer(() => button('Save As').click());
      assert.equal(JSON.parse(fs.readFileSync(path.join(folder, 'mine.json'), 'utf8')).duration, 3);
      assert.match(await page.locator('#title').textContent(), /mine\.json/);
      assert.equal(fs.readFileSync(file, 'utf8'), other);
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});

test('two pages share one patch and its history; drag to wire, Delete and the keys; an edit while playing restarts the play', async () => {
  const file = path.join(SCRATCH, 'shared', 'p.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const server = await startServer(file);
  try {
    await withBrowser(async (browser) => {
      const one = await openPage(browser, server);
      const two = await openPage(browser, server);
      await one.page.getByLabel('Source', { exact: true }).selectOption('saw');
      await one.answer(() => one.button('Add source').click());
      await one.page.getByLabel('Module', { exact: true }).selectOption('svfilter');
      await one.answer(() => one.button('Add module').click());
      await two.page.getByRole('group', { name: 'svfilter1', exact: true }).waitFor();
      // Dragged in the other page from the saw to the filter's input.
      await two.button('Wire from saw1').dragTo(two.button('Wire to svfilter1.Signal'));
      await one.button('Wire saw1 \u2192 svfilter1.Signal').waitFor({ state: 'attached' });
      // A second wire into the same input replaces the first, and the page says so.
      await one.page.getByLabel('Source', { exact: true }).selectOption('noise');
      await one.answer(() => one.button('Add source').click());
      await one.button('Wire from noise1').click();
      const replaced = await one.answer(() => one.button('Wire to svfilter1.Signal').click());
      assert.match(replaced.note, /"svfilter1.Signal" was wired from "saw1"; now from "noise1"/);
      assert.match(await one.page.getByRole('status', { name: 'Edit note' }).textContent(), /was wired from "saw1"/);
      await two.button('Wire noise1 \u2192 svfilter1.Signal').waitFor({ state: 'attached' });
      assert.equal(await two.page.locator('svg path.wire').count(), 1);
      // Select the wire, Delete key; Ctrl+Z brings it back in both pages, Ctrl+Shift+Z takes it again.
      // A straight wire has no height, so it is reached by focus (Tab), as a keyboard does.
      await two.button('Wire noise1 \u2192 svfilter1.Signal').focus();
      await two.answer(() => two.page.keyboard.press('Delete'));
      await until('the wire gone in the first page', async () => (await one.page.locator('svg path.wire').count()) === 0);
      await one.page.locator('#graph').click({ position: { x: 5, y: 5 } });
      await one.answer(() => one.page.keyboard.press('Control+z'));
      await two.button('Wire noise1 \u2192 svfilter1.Signal').waitFor({ state: 'attached' });
      await two.page.locator('#graph').click({ position: { x: 5, y: 5 } });
      await two.answer(() => two.page.keyboard.press('Control+Shift+Z'));
      await until('the wire gone again', async () => (await one.page.locator('svg path.wire').count()) === 0);
      // Delete a module with the button: its box goes from both pages.
      await one.page.getByRole('group', { name: 'saw1', exact: true }).click();
      await one.answer(() => one.button('Delete').click());
      await until('saw1 gone', async () => (await two.page.getByRole('group', { name: 'saw1', exact: true }).count()) === 0);

      // While playing: an edit restarts the play from the start with the new patch.
      await one.button('Wire from noise1').click();
      await one.answer(() => one.button('Wire to svfilter1.Signal').click());
      await one.page.getByLabel('New output file', { exact: true }).fill('out.wav');
      await one.page.getByLabel('New output signal', { exact: true }).selectOption('svfilter1.Lowpass');
      await one.answer(() => one.button('Add output').click());
      await one.button('Play').click();
      await until('playing', async () => (await one.page.locator('#state').textContent()) === 'playing here');
      const n = one.texts.length;
      await one.page.getByLabel('Module', { exact: true }).selectOption('rescaler');
      const added = await one.answer(() => one.button('Add module').click());
      assert.match(added.note, /added rescaler1 \(play restarts\)/);
      await until('playing again', () => one.texts.slice(n).some((m) => m.type === 'playing' && m.playing && m.listener));
      await until('playing here', async () => (await one.page.locator('#state').textContent()) === 'playing here');
      await one.button('Stop').click();
    });
  } finally {
    assert.equal((await server.stop()).code, 0);
  }
});
