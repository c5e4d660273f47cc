// What the browser tests of `patchhost serve` share: a scratch folder of the test's own, a server
// started on a free port (--port 0) and stopped with Ctrl-C, Debian's chromium (headless, driven by
// playwright-core) launched and closed around a body, and waiting for a condition.
// The tests get PATCHHOST, PLUGINS, SCRATCH and NODE_MODULES from ctest.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require(path.join(process.env.NODE_MODULES, 'playwright-core'));

const PATCHHOST = process.env.PATCHHOST;
const PLUGINS = process.env.PLUGINS;

// A folder `name-<pid>` under SCRATCH, emptied now and removed at exit; SERVE_KEEP=1 keeps it to look at.
// writePatch(name, patch) writes a patch (an object, or a text as it is) into it and returns its path.
function scratch(name) {
  const dir = path.join(process.env.SCRATCH, `${name}-${process.pid}`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  process.on('exit', () => { if (!process.env.SERVE_KEEP) fs.rmSync(dir, { recursive: true, force: true }); });
  const writePatch = (file, patch) => {
    const at = path.join(dir, file);
    fs.writeFileSync(at, typeof patch === 'string' ? patch : JSON.stringify(patch, null, 2));
    return at;
  };
  return { dir, writePatch };
}

// Starts `patchhost serve` (with `extra` arguments; a plug-in folder other than PLUGINS, a cwd or an env in
// `options`) and resolves once it prints its address. stop() ends it with Ctrl-C and resolves to its
// { code, signal }.
function startServer(patchFile, extra = [], { plugins = PLUGINS, ...options } = {}) {
  const child = spawn(PATCHHOST, ['serve', patchFile, '--port', '0', '--plugins', plugins, ...extra],
    { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out} ${err}`)), 15000);
    const check = () => {
      const m = /^serving (.*) at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))$/m.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.stdout.off('data', check);
      resolve({
        child, url: m[2], port: Number(m[3]), token: m[4], exited,
        output: () => out, errors: () => err,
        async stop() {
          if (child.exitCode === null) child.kill('SIGINT');
          return exited;
        },
      });
    };
    child.stdout.on('data', check);
    child.on('exit', () => reject(new Error(`serve ended: ${out} ${err}`)));
  });
}

// Runs body(browser) with a chromium of its own, closed after it whatever happens.
async function withBrowser(body) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox'],
  });
  try {
    return await body(browser);
  } finally {
    await browser.close();
  }
}

// Every text message the page's WebSockets get, parsed, in the list this returns; each binary one to
// onBinary, as a Buffer.
function recordMessages(page, onBinary = () => {}) {
  const texts = [];
  page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
    if (typeof payload === 'string') texts.push(JSON.parse(payload));
    else onBinary(Buffer.from(payload));
  }));
  return texts;
}

async function until(what, predicate, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// `patchhost render` of a patch file into outDir, which must succeed.
function render(patchFile, outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const r = spawnSync(PATCHHOST, ['render', patchFile, '--out', outDir, '--plugins', PLUGINS], { encoding: 'utf8' });
  assert.equal(r.status, 0, `render ${patchFile}: ${r.stderr}`);
  return r;
}

module.exports = { PATCHHOST, PLUGINS, scratch, startServer, withBrowser, recordMessages, until, render };
