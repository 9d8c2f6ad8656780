// `orvo-openni view` and its page in chromium: the virtual sensor live (every
// view paints, users tracked, the cloud has points, two browsers at once, a
// recording made from the page), then that recording played back (pause, step,
// seek show the frame asked for). Skipped without ORVO_VIEWER_TOOL (set by
// CTest: tests/viewer/CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  launch, open, state, until, framesGoBy, nonBlankPixels, VIEWS, click, screenshots, startTool, stop, percentile,
} from './browser.mjs';

const tool = process.env.ORVO_VIEWER_TOOL;
const config = process.env.ORVO_VIEWER_CONFIG;
const work = process.env.ORVO_VIEWER_WORK;
const shots = process.env.ORVO_VIEWER_SCREENSHOTS;
const skip = tool && config && work ? false : 'ORVO_VIEWER_TOOL, ORVO_VIEWER_CONFIG and ORVO_VIEWER_WORK not set';

let browser;
let recording = null;      // the file recorded from the page, played by the second test
before(async () => {
  if (skip) return;
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(path.join(work, 'recordings'), { recursive: true });
  browser = await launch();
});
after(async () => { await browser?.close(); });

// Runs body(url) with the tool serving args, then stops it with Ctrl-C and
// expects a clean exit.
async function withTool(args, body) {
  const { url, child, output } = await startTool(tool, [...args, '--port', '0']);
  let failed = false;
  try {
    await body(url);
  } catch (e) {
    failed = true;
    throw e;
  } finally {
    const code = await stop(child);
    if (!failed) assert.equal(code, 0, `orvo-openni view exited ${code}: ${output().err}`);
  }
}

const everyViewPainted = () => {
  const s = window.viewerState;
  return s.framesPainted >= 2 && s.painted.depth && s.painted.image && s.painted.labels && s.painted.cloud;
};

async function expectEveryView(page) {
  for (const [name, selector] of Object.entries(VIEWS)) {
    const pixels = await nonBlankPixels(page, selector);
    assert.ok(pixels > 5000, `${name} has ${pixels} non-blank pixels`);
  }
  assert.ok(Number(await page.locator('#cloud').getAttribute('data-points')) > 1000, 'the cloud has points');
}

test('live: every view paints, users are tracked, two browsers at once, and the page records a file', { skip, timeout: 900000 }, () =>
  withTool([config, '--record-dir', path.join(work, 'recordings')], async (url) => {
    const page = await open(browser, url);
    const second = await open(browser, url, { width: 800, height: 600 });
    await until(page, everyViewPainted);
    await until(page, () => window.viewerState.users.some((u) => u.state === 'tracked' && u.joints > 0));
    await expectEveryView(page);
    let s = await state(page);
    assert.equal(s.hello.source, 'sensor');
    assert.equal(s.hello.canRecord, true);
    assert.equal(await page.locator('#player').isVisible(), false);
    assert.match(await page.locator('#users').innerText(), /user \d+: tracked/);
    // Events as they happen: a page that connects late has missed the first
    // ones, and the second person's come later.
    await until(page, () => window.viewerState.events.length > 0);
    assert.match(await page.locator('#events').innerText(), /user \d+\s+(new-user|calibration-start|calibration-complete|lost-user)/);
    if (shots) await screenshots(page, shots, 'sensor');

    // the second browser has been getting frames all along
    const other = await state(second);
    assert.ok(other.framesPainted > 0 && other.painted.depth, 'the second browser paints too');

    // The cloud paused keeps its picture while the other views go on; live again, it follows.
    const frameOf = (selector) => page.locator(selector).getAttribute('data-frame-id').then(Number);
    await page.locator('#cloud-live').uncheck();
    const kept = await frameOf(VIEWS.cloud);
    const depthThen = await frameOf(VIEWS.depth);
    await until(page, ([sel, id]) => Number(document.querySelector(sel).dataset.frameId) > id + 2, [VIEWS.depth, depthThen]);
    assert.equal(await frameOf(VIEWS.cloud), kept, 'the paused cloud kept its frame');
    await page.locator('#cloud-live').check();
    await until(page, ([sel, id]) => Number(document.querySelector(sel).dataset.frameId) > id, [VIEWS.cloud, kept]);

    await click(page, '#record');
    await until(page, () => Boolean(window.viewerState.state?.recording));
    // Frames made while recording, whether the page takes them in or skips them.
    await framesGoBy(page, 15);
    await click(page, '#record');
    // the state that says it stopped comes after the recorded message
    await until(page, () => window.viewerState.recorded !== null && window.viewerState.state.recording === null);
    s = await state(page);
    const file = path.join(work, 'recordings', path.basename(s.recorded.file));
    assert.ok(fs.statSync(file).size > 0, `${file} written`);
    assert.ok(s.recorded.frames >= 10, `${s.recorded.frames} frames recorded`);
    assert.equal(s.state.recording, null);
    recording = file;
    for (const p of [page, second]) {
      assert.deepEqual(p.errors, []);
      assert.equal((await state(p)).errors, 0, (await state(p)).lastError);
      await p.close();
    }
  }));

test('recording: pause, step back and forth and seek show the frame asked for', { skip, timeout: 900000 }, async (t) => {
  if (!recording) {
    t.skip('no recording from the live test');
    return;
  }
  await withTool([recording], async (url) => {
    const page = await open(browser, url);
    await until(page, everyViewPainted);
    let s = await state(page);
    assert.equal(s.hello.source, 'recording');
    assert.ok(s.hello.frames >= 10, `${s.hello.frames} frames`);
    const frames = s.hello.frames;
    if (s.state.playing) await click(page, '#play');
    await until(page, () => window.viewerState.state.playing === false);
    // Frames sent before the pause may still come: each frame shown below
    // was sent after them, so it is shown after them.

    // the shown frame, each canvas stamped with its id
    const shownAt = async (index) => {
      await until(page, (i) => window.viewerState.frameIndex === i, index);
      const now = await state(page);
      for (const selector of Object.values(VIEWS)) {
        await until(page, ([sel, id]) => document.querySelector(sel)?.dataset.frameId === String(id), [selector, now.frameId]);
      }
      return now.frameId;
    };
    await page.locator('#seek').fill('5');
    const at5 = await shownAt(5);
    await click(page, '#step-forward');
    const at6 = await shownAt(6);
    await click(page, '#step-back');
    await click(page, '#step-back');
    const at4 = await shownAt(4);
    assert.ok(at4 < at5 && at5 < at6, `frame ids ${at4}, ${at5}, ${at6} in the order of their frames`);
    const target = frames - 3;
    await page.locator('#seek').fill(String(target));
    const atTarget = await shownAt(target);
    assert.ok(atTarget > at6);
    assert.equal(await page.locator('#seek-label').innerText(), `${target + 1} / ${frames}`);
    s = await state(page);
    assert.equal(s.state.playing, false, 'still paused after seeking');
    await expectEveryView(page);
    if (shots) await screenshots(page, shots, 'recording');

    // as fast as possible, repeating: it comes round to the start again
    await page.locator('#speed').selectOption('0');
    await page.locator('#repeat').check();
    await until(page, () => window.viewerState.state.speed === 0 && window.viewerState.state.repeat);
    await click(page, '#play');
    await until(page, (n) => window.viewerState.frameIndex !== null && window.viewerState.frameIndex < n, target);
    assert.deepEqual(page.errors, []);
    assert.equal((await state(page)).errors, 0, (await state(page)).lastError);
    await page.close();
  });
});

// Frames per second delivered to two browsers at 640x480 with every stream,
// the page's receipt-to-paint latency and the latency from the server's
// update to the paint: ORVO_VIEWER_MEASURE=SECONDS (e.g.
// 10) runs it and prints the figures (docs/performance.md); not run otherwise:
//   ORVO_VIEWER_MEASURE=10 ctest --test-dir build -R viewer_browser -V | grep 'viewer figures'
const measure = Number(process.env.ORVO_VIEWER_MEASURE || 0);
test('measure: two browsers on the live sensor', { skip: skip || (measure > 0 ? false : 'ORVO_VIEWER_MEASURE not set'), timeout: (2 * measure + 60) * 1000 }, () =>
  withTool([config], async (url) => {
    const pages = [await open(browser, url), await open(browser, url)];
    for (const page of pages) await until(page, everyViewPainted);
    // Twice: with the cloud live, then paused in both pages.
    for (const cloud of ['live', 'paused']) {
      if (cloud === 'paused') for (const page of pages) await page.locator('#cloud-live').uncheck();
      await measureFor(pages, `the cloud ${cloud}`);
    }
    for (const page of pages) await page.close();
    // ORVO_VIEWER_README_SHOT=FILE.png: the picture of the README, once two people are tracked
    if (process.env.ORVO_VIEWER_README_SHOT) {
      const page = await open(browser, url, { width: 1000, height: 800 });
      await until(page, () => window.viewerState.users.filter((u) => u.state === 'tracked').length >= 2);
      await framesGoBy(page, 2);
      await page.screenshot({ path: process.env.ORVO_VIEWER_README_SHOT });
      await page.close();
    }
  }));

// Figures of the pages over ORVO_VIEWER_MEASURE seconds, printed as one line.
async function measureFor(pages, what) {
  const start = await Promise.all(pages.map(state));
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, measure * 1000));
  const end = await Promise.all(pages.map(state));
  const seconds = (Date.now() - t0) / 1000;
  const figures = end.map((e, i) => {
    // the pages keep their last samples, one a paint: those of this run
    const painted = e.framesPainted - start[i].framesPainted;
    const latencies = painted > 0 ? e.latencies.slice(-painted) : [];
    const updateLatencies = painted > 0 ? e.updateLatencies.slice(-painted) : [];
    return {
      fps: +((e.framesReceived - start[i].framesReceived) / seconds).toFixed(1),
      painted: +(painted / seconds).toFixed(1),
      skippedByServer: e.skipped - start[i].skipped,
      droppedUndecoded: e.droppedUndecoded - start[i].droppedUndecoded,
      droppedUnpainted: e.droppedUnpainted - start[i].droppedUnpainted,
      latencyMedianMs: +percentile(latencies, 0.5).toFixed(1),
      latencyP95Ms: +percentile(latencies, 0.95).toFixed(1),
      updateToPaintMedianMs: +percentile(updateLatencies, 0.5).toFixed(1),
      updateToPaintP95Ms: +percentile(updateLatencies, 0.95).toFixed(1),
      paintMs: e.paintMs === null ? null : +e.paintMs.toFixed(1),
      decodeMs: e.decodeMs === null ? null : +e.decodeMs.toFixed(1),
    };
  });
  console.log(`viewer figures, ${what}, over ${seconds.toFixed(1)} s: ${JSON.stringify(figures)}`);
}
