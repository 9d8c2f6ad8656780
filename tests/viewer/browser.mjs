// What the viewer's browser tests share: Debian's chromium driven by the pinned
// playwright-core (no browser is downloaded), reading the page's pixels and its
// read-only window.viewerState, and running `orvo-openni view`.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, '../../apps/orvo-openni/view/web');
const require = createRequire(path.join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM = process.env.ORVO_VIEWER_CHROMIUM || '/usr/bin/chromium';
// As root, without a GPU, with nothing fetched from the network; WebGL through
// SwiftShader, the CPU renderer that comes with chromium.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--enable-unsafe-swiftshader', '--use-angle=swiftshader'];

// The limit of every wait, in milliseconds: tests wait for conditions, and
// this only ends a wait for one that never comes. Generous, for a machine
// busy with other work.
export const PATIENCE = 180000;

// Each launch gets a fresh profile folder of its own (playwright makes one).
export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS, timeout: PATIENCE });
}

// A page at url with its uncaught errors collected in page.errors.
export async function open(browser, url, { width = 1280, height = 1000 } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  // Clicks and other actions wait for their element (a button enabled by the hello) as long.
  page.setDefaultTimeout(PATIENCE);
  page.setDefaultNavigationTimeout(PATIENCE);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  return page;
}

export const state = (page) => page.evaluate(() => window.viewerState);

export function until(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: PATIENCE, polling: 50 });
}

// Paused, the frame the stand-in server is at (frames sent before the pause
// may still be on their way): waits until the page shows it, and returns its index.
export async function settled(page, server) {
  const { frameId, index } = server.current();
  await until(page, (id) => window.viewerState.frameId === id, frameId);
  return index;
}

// Resolves once condition() (on the test's side) holds, checked every 50 ms.
export async function eventually(condition, what) {
  const end = Date.now() + PATIENCE;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the page has been offered `count` more frames (received or
// skipped for it by the server) than when called.
export async function framesGoBy(page, count) {
  const now = await state(page);
  await until(page, (n) => window.viewerState.framesReceived + window.viewerState.skipped >= n,
    now.framesReceived + now.skipped + count);
}

// What a canvas shows, 2D or WebGL (the cloud's renderer keeps its drawing
// buffer, so it reads back whole): the pixels that differ from its background
// (black), and which blocks of a 16 x 12 grid over it hold drawn pixels (over
// a tenth of the block's).
export function drawnPixels(page, selector) {
  return page.evaluate((sel) => {
    const canvas = document.querySelector(sel);
    if (!canvas || canvas.width === 0 || canvas.height === 0) return { count: 0, blocks: [] };
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const ctx = copy.getContext('2d');
    ctx.drawImage(canvas, 0, 0);
    const data = ctx.getImageData(0, 0, copy.width, copy.height).data;
    const counts = new Array(16 * 12).fill(0);
    let count = 0;
    for (let y = 0; y < copy.height; y += 1) {
      for (let x = 0; x < copy.width; x += 1) {
        const i = (y * copy.width + x) * 4;
        if (data[i] + data[i + 1] + data[i + 2] > 24) {
          count += 1;
          counts[((y * 12 / copy.height) | 0) * 16 + ((x * 16 / copy.width) | 0)] += 1;
        }
      }
    }
    const area = (copy.width / 16) * (copy.height / 12);
    return { count, blocks: counts.map((n) => n > area / 10) };
  }, selector);
}

export const nonBlankPixels = async (page, selector) => (await drawnPixels(page, selector)).count;

export const VIEWS = { depth: '#depth', image: '#image', labels: '#labels', cloud: '#cloud-canvas' };

// Screenshots in dir, named prefix-*.png: the page as shown, and each view's
// canvas as drawn (read from the canvas: cheaper than a screenshot each).
export async function screenshots(page, dir, prefix) {
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${prefix}-page.png`) });
  const pictures = await page.evaluate((views) => Object.fromEntries(Object.entries(views).map(([name, selector]) => {
    const canvas = document.querySelector(selector);
    return [name, canvas ? canvas.toDataURL('image/png') : null];
  })), VIEWS);
  for (const [name, url] of Object.entries(pictures)) {
    if (url) fs.writeFileSync(path.join(dir, `${prefix}-${name}.png`), Buffer.from(url.split(',')[1], 'base64'));
  }
}

// Sends a control message as the page's own buttons do.
export const click = (page, selector) => page.locator(selector).click();

// `orvo-openni view ARGS...`: resolves {url, child, output()} once the tool has
// printed its address; stop(child) sends SIGINT and resolves the exit code.
export function startTool(tool, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, ['view', ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`no address printed within ${PATIENCE / 1000} s`)), PATIENCE);
    const fail = (e) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${e.message}\nstdout: ${out}\nstderr: ${err}`));
    };
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^Open (http:\/\/\S+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], child, output: () => ({ out, err }) });
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code, signal) => fail(new Error(`orvo-openni view exited (${code ?? signal}) before printing its address`)));
    child.on('error', fail);
  });
}

export function stop(child, timeout = PATIENCE) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve(child.exitCode ?? child.signalCode);
      return;
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.once('exit', (code, signal) => { clearTimeout(timer); resolve(code ?? signal); });
    child.kill('SIGINT');
  });
}

// Runs the tool to completion: {code, out, err}.
export function run(tool, args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(tool, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code, signal) => resolve({ code: code ?? signal, out, err }));
  });
}

// Percentile p (0..1) of numbers.
export function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}
