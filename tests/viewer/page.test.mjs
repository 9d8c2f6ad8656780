// The page on its own, in chromium, against the stand-in server
// (fake-server.mjs): what it draws, what its controls send, and that nothing the
// server sends stops it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startFakeServer } from './fake-server.mjs';
import {
  launch, open, state, until, eventually, settled, framesGoBy, nonBlankPixels, drawnPixels, VIEWS, click, screenshots,
} from './browser.mjs';

const shots = process.env.ORVO_VIEWER_SCREENSHOTS;
let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const pages = [];
// Small frames: the page's logic does not depend on their size, and chromium
// takes in large WebSocket messages slowly on a busy machine.
async function withServer(options, body) {
  const server = await startFakeServer({ width: 320, height: 240, ...options });
  try {
    await body(server);
  } finally {
    for (const page of pages.splice(0)) await page.close();
    await server.close();
  }
}
const openPage = async (url) => {
  const page = await open(browser, url);
  pages.push(page);
  return page;
};

const allPainted = () => {
  const s = window.viewerState;
  return s.framesPainted >= 2 && s.painted.depth && s.painted.image && s.painted.labels && s.painted.cloud;
};

test('every view paints, with the users, skeletons and the frame stamped on each canvas', () => withServer({}, async (server) => {
  const page = await openPage(server.url);
  await until(page, allPainted);
  for (const [name, selector] of Object.entries(VIEWS)) {
    const pixels = await nonBlankPixels(page, selector);
    assert.ok(pixels > 5000, `${name} has ${pixels} non-blank pixels`);
  }
  const s = await state(page);
  assert.deepEqual(s.users.map((u) => [u.id, u.state, u.joints]), [[1, 'tracked', 24], [2, 'seen', 0]]);
  assert.match(await page.locator('#users').innerText(), /user 1: tracked[\s\S]*user 2: seen/);
  assert.match(await page.locator('#events').innerText(), /new-user/);
  assert.ok(Number(await page.locator('#cloud').getAttribute('data-points')) > 10000);
  // each canvas says which frame it shows
  await page.locator('#pause, #play').first().click();
  await until(page, () => window.viewerState.state && !window.viewerState.state.playing);
  await settled(page, server);
  const shown = (await state(page)).frameId;
  for (const selector of Object.values(VIEWS)) {
    assert.equal(await page.locator(selector).getAttribute('data-frame-id'), String(shown), selector);
  }
  // the depth under the pointer
  await page.locator('#depth').hover({ position: { x: 5, y: 5 } });
  assert.match(await page.locator('#depth-readout').innerText(), /^\(\d+, \d+\): \d+ mm$/);
  assert.ok(Number(await page.locator('#depth-scale').getAttribute('data-far')) > 0);
  assert.deepEqual(page.errors, []);
  assert.equal((await state(page)).errors, 0);
  if (shots) await screenshots(page, shots, 'fake-recording');
}));

test('the cloud drawn by WebGL and by the page: the same points from the same camera', () => withServer({ frames: 3000 }, async (server) => {
  const first = await openPage(server.url);
  await until(first, allPainted);
  await click(first, '#play');
  await until(first, () => window.viewerState.state && !window.viewerState.state.playing);
  const grids = {};
  for (const renderer of ['webgl', 'canvas']) {
    // both open on the paused frame, so both aim their camera alike
    const page = await openPage(`${server.url}?cloud=${renderer}`);
    await until(page, () => window.viewerState.framesPainted >= 1 && window.viewerState.painted.cloud);
    assert.equal(await page.locator('#cloud').getAttribute('data-renderer'), renderer);
    const drawn = await drawnPixels(page, VIEWS.cloud);
    assert.ok(drawn.count > 5000, `${renderer}: the cloud has points`);
    grids[renderer] = drawn.blocks;
    assert.deepEqual(page.errors, []);
  }
  // Of the blocks either drew in, those both drew in.
  const both = grids.webgl.filter((b, i) => b && grids.canvas[i]).length;
  const either = grids.webgl.filter((b, i) => b || grids.canvas[i]).length;
  assert.ok(either > 20, `the clouds cover ${either} blocks`);
  assert.ok(both >= 0.9 * either, `both drew in ${both} of the ${either} blocks either drew in`);
}));

test('pause, step both ways and seek show the frame asked for', () => withServer({ frames: 3000 }, async (server) => {
  const page = await openPage(server.url);
  await until(page, () => window.viewerState.framesPainted >= 1 && window.viewerState.state?.playing);
  await click(page, '#play');
  await until(page, () => window.viewerState.state.playing === false);
  await page.locator('#play').filter({ hasText: 'Play' }).waitFor();
  const shownAt = async (index) => {
    await until(page, (i) => window.viewerState.frameIndex === i, index);
    const s = await state(page);
    assert.equal(await page.locator('#depth').getAttribute('data-frame-id'), String(s.frameId));
    return s;
  };
  const paused = await settled(page, server);
  await click(page, '#step-forward');
  await shownAt(paused + 1);
  await click(page, '#step-back');
  await click(page, '#step-back');
  await shownAt(paused - 1);
  await page.locator('#seek').fill('42');     // input and change, as a drag ends
  await shownAt(42);
  assert.equal(await page.locator('#seek-label').innerText(), '43 / 3000');
  await page.locator('#speed').selectOption('0');
  await until(page, () => window.viewerState.state.speed === 0);
  await page.locator('#repeat').check();
  await until(page, () => window.viewerState.state.repeat === true);
  await click(page, '#play');
  await until(page, () => window.viewerState.state.playing && window.viewerState.frameIndex > 50);
  assert.deepEqual(page.errors, []);
  assert.equal((await state(page)).errors, 0);
}));

test('a live sensor records on request and says what it recorded; no player controls', () => withServer({ source: 'sensor' }, async (server) => {
  const page = await openPage(server.url);
  await until(page, () => window.viewerState.framesPainted >= 1);
  assert.equal(await page.locator('#player').isVisible(), false);
  await click(page, '#record');
  await until(page, () => Boolean(window.viewerState.state.recording));
  assert.equal(await page.locator('#record').innerText(), 'Stop recording');
  await framesGoBy(page, 5);
  await click(page, '#record');
  await until(page, () => window.viewerState.recorded !== null);
  const s = await state(page);
  assert.match(s.recorded.file, /\.oni$/);
  assert.match(await page.locator('#recording-state').innerText(), /^recorded .*\.oni: \d+ frames$/);
  assert.equal(s.state.recording, null);
}));

test('a page that may only watch: player and recorder controls disabled, its keys send nothing', () => withServer({ control: false, frames: 3000 }, async (server) => {
  const page = await openPage(server.url);
  await until(page, () => window.viewerState.framesPainted >= 1 && window.viewerState.hello?.control === false);
  for (const selector of ['#play', '#step-back', '#step-forward', '#seek', '#speed', '#repeat', '#record']) {
    assert.equal(await page.locator(selector).isDisabled(), true, `${selector} is disabled`);
  }
  await page.locator('#depth').click();
  for (const key of [' ', 'ArrowRight', 'ArrowLeft']) await page.keyboard.press(key);
  // The page's messages arrive in order: once two it sends after the keys
  // have come, a control message sent for them would have come too.
  const received = server.received();
  await eventually(() => server.received() >= received + 2, 'the page said it received frames');
  assert.equal(server.controlMessages(), 0);
  assert.equal((await state(page)).state.playing, true);
  assert.deepEqual(page.errors, []);
}));

test('a source without an image and frames it cannot read (compressed ones too): errors shown, the page goes on', () => withServer({ streams: ['depth', 'labels'] }, async (server) => {
  const page = await openPage(server.url);
  await until(page, () => window.viewerState.framesPainted >= 2 && window.viewerState.painted.cloud);
  assert.equal(await page.locator('#image-missing').isVisible(), true);
  const s = await state(page);
  assert.equal(s.painted.image, false);
  assert.ok(await nonBlankPixels(page, VIEWS.depth) > 5000);
  assert.ok(await nonBlankPixels(page, VIEWS.cloud) > 1000, 'the cloud, coloured by depth');
  // the stand-in sends a truncated frame, broken JSON, a frame whose stream is
  // too short for its size and an unknown message
  const before = await state(page);
  await page.evaluate(() => {
    const socket = new WebSocket(`ws://${location.host}/socket`);
    socket.onopen = () => socket.send(JSON.stringify({ type: 'test-bad-frame' }));
  });
  await until(page, (n) => window.viewerState.errors >= n + 4, before.errors);
  assert.equal(await page.locator('#error').isVisible(), true);
  assert.match(await page.locator('#error').innerText(), /.+/);
  await until(page, (n) => window.viewerState.framesPainted > n + 5, before.framesPainted);

  // Compressed streams that do not decode to their pictures, each reported.
  // Paused, each bad frame comes alone and is decoded (while frames stream in,
  // the decoder takes only the newest of those waiting).
  await click(page, '#play');
  await until(page, () => window.viewerState.state.playing === false);
  await settled(page, server);
  const cases = [/stream depth: 100 bytes inflated/, /stream labels: more than the \d+ bytes/, /stream depth: /, /stream image: /];
  for (const [kind, expected] of cases.entries()) {
    const shown = await state(page);
    await page.evaluate((k) => {
      const socket = new WebSocket(`ws://${location.host}/socket`);
      socket.onopen = () => { socket.send(JSON.stringify({ type: 'test-bad-encoded', kind: k })); socket.close(); };
    }, kind);
    await until(page, (n) => window.viewerState.errors > n, shown.errors);
    assert.match((await state(page)).lastError, expected);
    assert.equal((await state(page)).frameId, shown.frameId, 'the frame shown stays');
  }
  const paused = await state(page);
  await click(page, '#play');
  await until(page, (n) => window.viewerState.framesPainted > n + 5, paused.framesPainted);
  assert.deepEqual(page.errors, []);
}));
