// The web app in Debian's headless Chromium (puppeteer-core), served by scripts/serve-web: its
// pictures against the native build's (the scan host's heatmap, the command-line tool's views),
// a frame of the fake camera, a refused cascade, and the one-thread module without isolation.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { cascadeBytes, cascadeDir, goldenDir, nativeRefusal, nativeScan, readPng } from '../test/support.js';
import {
  canvasRgb, installHelpers, lastHeatmap, launch, nativePicture, openApp, serve, waitForState,
} from './browser.js';

const equalBytes = (got, expected, what) => {
  assert.equal(got.length, expected.length, `${what}: lengths differ`);
  const a = Buffer.from(got.buffer, got.byteOffset, got.byteLength);
  const b = Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength);
  if (!a.equals(b)) {
    let i = 0;
    while (a[i] === b[i]) ++i;
    assert.fail(`${what}: bytes differ, first at ${i} (${a[i]} here, ${b[i]} natively)`);
  }
};

const photo = readPng(join(goldenDir, 'astronaut-640x480.png'));
const frontalface = 'haarcascade_frontalface_default.xml';

describe('the web app, cross-origin isolated', () => {
  let server, browser;
  before(async () => {
    [server, browser] = await Promise.all([serve(), launch()]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('scans the bundled photo on the threaded module as the native library does', async () => {
    const page = await openApp(browser, server.url, { image: 'photo', factor: 8 });
    assert.deepEqual(await page.evaluate(() => [window.lumiscope.threaded, window.lumiscope.maxThreads > 1]),
      [true, true]);
    assert.match(await page.$eval('#module', (e) => e.textContent), /threaded module/);
    // The frame on the page is the photo's pixels, and its heatmap the native scan's.
    const frame = await canvasRgb(page, 'frame');
    equalBytes(frame.rgb, photo.rgb, 'the frame canvas');
    const native = nativeScan(cascadeBytes(frontalface), photo, 'specified', 8, 1);
    equalBytes(await lastHeatmap(page), native.heatmapRgb, 'heatmap');
    // The heatmap view on screen is that heatmap too.
    equalBytes((await canvasRgb(page, 'view')).rgb, native.heatmapRgb, 'view canvas');
    assert.deepEqual(page.lumiscopeErrors, []);
    await page.close();
  });

  // Each control, set through the URL, against the command-line tool's picture of the photo.
  const controls = [
    // The drawing over its own range is the heatmap's picture (the header says so): same.
    { query: { view: 'drawing' }, args: ['--view', 'drawing'], same: true },
    { query: { view: 'work' }, args: ['--view', 'work'] },
    { query: { view: 'stages', colormap: 'viridis' }, args: ['--view', 'stages', '--colormap', 'viridis'] },
    { query: { view: 'detections', mode: 'detector', factor: 4 },
      args: ['--view', 'detections', '--mode', 'detector', '--min-face-factor', '4'] },
    { query: { colormap: 'nipy_spectral' }, args: ['--colormap', 'nipy_spectral'] },
    { query: { overlay: 0.6 }, args: ['--overlay', '0.6'] },
    { query: { stages: '2:6' }, args: ['--stages', '2:6'] },
    { query: { mode: 'detector', factor: 6 }, args: ['--mode', 'detector', '--min-face-factor', '6'] },
    { query: { cascade: 'eye', factor: 10, view: 'work' },
      args: ['--cascade', join(cascadeDir, 'haarcascade_eye.xml'), '--min-face-factor', '10', '--view', 'work'] },
  ];
  it('draws each control\'s picture as the command-line tool does', async () => {
    const page = await browser.newPage();
    await installHelpers(page);
    const baseline = nativePicture(photo, ['--min-face-factor', '8']);
    for (const c of controls) {
      const query = { image: 'photo', factor: 8, ...c.query };
      await page.goto(`${server.url}index.html?${new URLSearchParams(query)}`);
      await waitForState(page, ['done', 'error']);
      assert.equal(await page.$eval('#message', (e) => e.textContent), '', JSON.stringify(c.query));
      const args = c.args.includes('--min-face-factor') ? c.args : ['--min-face-factor', '8', ...c.args];
      const expected = nativePicture(photo, args);
      const got = await canvasRgb(page, 'view');
      equalBytes(got.rgb, expected.rgb, JSON.stringify(c.query));
      assert.equal(Buffer.from(expected.rgb).equals(Buffer.from(baseline.rgb)), !!c.same,
        `${JSON.stringify(c.query)}: ${c.same ? 'not ' : ''}the default picture natively`);
    }
    await page.close();
  });

  it('redraws when a control changes and keeps it in the URL', async () => {
    const page = await openApp(browser, server.url, { image: 'photo', factor: 8 });
    await page.select('#view-select', 'work');
    await waitForState(page);
    assert.match(await page.evaluate(() => location.search), /view=work/);
    const expected = nativePicture(photo, ['--min-face-factor', '8', '--view', 'work']);
    equalBytes((await canvasRgb(page, 'view')).rgb, expected.rgb, 'work view after the change');
    // The legend is in the view's units: the work's most evaluations at a pixel.
    assert.match(await page.$eval('#legend-unit', (e) => e.textContent), /weak classifiers/);
    await page.close();
  });

  it('saves the view as a PNG of the picture shown', async () => {
    const page = await openApp(browser, server.url, { image: 'photo', factor: 8, view: 'stages' });
    const dir = mkdtempSync(join(tmpdir(), 'lumiscope-app-'));
    try {
      const session = await browser.target().createCDPSession();
      await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
      await page.click('#save');
      const saved = join(dir, 'lumiscope-stages.png');
      for (let i = 0; i < 200 && !existsSync(saved); ++i) await new Promise((r) => setTimeout(r, 50));
      const expected = nativePicture(photo, ['--min-face-factor', '8', '--view', 'stages']);
      equalBytes(readPng(saved).rgb, expected.rgb, 'saved PNG');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    await page.close();
  });

  it('scans a frame of the fake camera as the native library scans it', async () => {
    const page = await openApp(browser, server.url, { image: 'camera', factor: 8 });
    assert.match(await page.$eval('#status', (e) => e.textContent), /lumiscope/);
    assert.equal(await page.evaluate(() => document.getElementById('video').srcObject !== null), true);
    // Paused, the frame on the canvas is the one last scanned, and stays.
    await page.click('#pause');
    await page.waitForFunction(() => window.lumiscope.paused && !window.lumiscope.busy &&
      document.body.dataset.state === 'done', { polling: 50 });
    const frame = await canvasRgb(page, 'frame');
    const native = nativeScan(cascadeBytes(frontalface), frame, 'specified', 8, 1);
    equalBytes(await lastHeatmap(page), native.heatmapRgb, 'camera frame heatmap');
    // Step: the camera's next frame (Chromium's test picture moves), scanned as natively.
    const scans = await page.evaluate(() => window.lumiscope.scans);
    await page.click('#step');
    await page.waitForFunction((before) => window.lumiscope.scans > before && !window.lumiscope.busy &&
      document.body.dataset.state === 'done', { polling: 50 }, scans);
    const next = await canvasRgb(page, 'frame');
    assert.ok(!Buffer.from(next.rgb).equals(Buffer.from(frame.rgb)), 'Step showed the same frame');
    const nextNative = nativeScan(cascadeBytes(frontalface), next, 'specified', 8, 1);
    equalBytes(await lastHeatmap(page), nextNative.heatmapRgb, 'next camera frame heatmap');
    // Paused, the windows under the pointer are shown: one row per window size covering it.
    await page.$eval('#view', (canvas) => canvas.scrollIntoView());
    const area = await (await page.$('#view')).boundingBox();
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
    await page.waitForSelector('#hover table');
    const sizes = await page.$$eval('#hover tr td:first-child', (cells) => cells.map((c) => Number(c.textContent)));
    const passes = await page.evaluate(() => window.lumiscope.lastResult.passes.map((p) => p.windowSize));
    assert.ok(sizes.length > 0 && sizes.every((s) => passes.includes(s)), `${sizes} among ${passes}`);
    await page.close();
  });

  // The windows under the pointer, from the windows view, against the library's stages view: for
  // the smallest window size, the most stages among the windows covering a pixel is that pixel's
  // value in the stages plane (0 where none covers it), at every pixel, in both modes' placements
  // of the windows; and the panel shows them for the pixel under the pointer.
  for (const mode of ['default', 'detector']) {
    it(`shows the windows under the pointer as the stages view places them (${mode} mode)`, async () => {
      const page = await openApp(browser, server.url, { image: 'photo', factor: 8, view: 'stages', mode });
      const differing = await page.evaluate(() => {
        const { width, height, stages } = window.lumiscope.lastResult;
        const found = [];
        for (let y = 0; y < height; ++y) {
          for (let x = 0; x < width; ++x) {
            const [row] = window.lumiscope.windowsAt(x, y, 0);
            if ((row?.most ?? 0) !== stages[y * width + x]) found.push([x, y, row?.most, stages[y * width + x]]);
          }
        }
        return found;
      });
      assert.deepEqual(differing.slice(0, 5), [], `${differing.length} pixels differ`);

      // On a page wide enough to show the canvas at its size, the pixel under the pointer is the
      // one the panel names, with the rows windowsAt gives.
      await page.setViewport({ width: 1700, height: 1100 });
      await page.$eval('#view', (canvas) => canvas.scrollIntoView());
      const area = await (await page.$('#view')).boundingBox();
      for (const [u, v] of [[0, 0], [639, 479], [321, 117]]) {
        await page.$eval('#hover', (panel) => { panel.textContent = ''; });
        await page.mouse.move(Math.ceil(area.x) + u, Math.ceil(area.y) + v);
        await page.waitForFunction(() => document.querySelector('#hover table'), { polling: 20, timeout: 5000 });
        const shown = await page.$$eval('#hover tr', (trs) =>
          trs.slice(1).map((tr) => [...tr.children].map((td) => Number(td.textContent))));
        const expected = await page.evaluate(([x, y]) => window.lumiscope.windowsAt(x, y)
          .map((r) => [r.windowSize, r.windows, Number(r.meanStages.toFixed(1)), r.most, r.accepted]), [u, v]);
        assert.deepEqual(shown, expected, `pointer at (${u}, ${v})`);
        assert.equal(await page.$eval('#hover p', (p) => p.textContent.split(' of ')[0]), `pixel (${u}, ${v})`);
      }
      await page.close();
    });
  }

  it('scans a dropped video file as the native library scans its frame', async () => {
    const page = await openApp(browser, server.url, { image: 'photo', factor: 6 });
    const dir = mkdtempSync(join(tmpdir(), 'lumiscope-app-'));
    try {
      const video = join(dir, 'clip.webm');
      execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
        '-t', '2', '-c:v', 'libvpx', '-pix_fmt', 'yuv420p', video]);
      const scans = await page.evaluate(() => window.lumiscope.scans);
      await (await page.$('#file')).uploadFile(video);
      await page.waitForFunction((before) => window.lumiscope.scans > before + 1, { polling: 50 }, scans);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    await page.click('#pause');
    await page.waitForFunction(() => window.lumiscope.paused && !window.lumiscope.busy &&
      document.body.dataset.state === 'done', { polling: 50 });
    const frame = await canvasRgb(page, 'frame');
    assert.deepEqual([frame.width, frame.height], [320, 240]);
    const native = nativeScan(cascadeBytes(frontalface), frame, 'specified', 6, 1);
    equalBytes(await lastHeatmap(page), native.heatmapRgb, 'video frame heatmap');
    await page.close();
  });

  it('shows the library\'s message for a cascade it refuses', async () => {
    const page = await openApp(browser, server.url, { image: 'photo', factor: 8 });
    const bad = '<?xml version="1.0"?>\n<opencv_storage><cascade><stageType>BOOST</stageType>';
    const input = await page.$('#file');
    const dir = mkdtempSync(join(tmpdir(), 'lumiscope-app-'));
    try {
      const path = join(dir, 'broken.xml');
      writeFileSync(path, bad);
      await input.uploadFile(path);
      await waitForState(page, ['error']);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    const expected = nativeRefusal(Buffer.from(bad));
    assert.ok(expected, 'the native library refuses it too');
    assert.equal(await page.$eval('#message', (e) => e.textContent), expected);
    await page.close();
  });
});

describe('the web app without cross-origin isolation', () => {
  let server, browser;
  before(async () => {
    [server, browser] = await Promise.all([serve({ isolation: false }), launch()]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('falls back to the one-thread module and still scans as the native library does', async () => {
    const page = await openApp(browser, server.url, { image: 'photo', factor: 8 });
    assert.equal(await page.evaluate(() => crossOriginIsolated), false);
    assert.equal(await page.evaluate(() => window.lumiscope.threaded), false);
    assert.match(await page.$eval('#module', (e) => e.textContent), /one-thread module/);
    const native = nativeScan(cascadeBytes(frontalface), photo, 'specified', 8, 1);
    equalBytes(await lastHeatmap(page), native.heatmapRgb, 'heatmap');
    await page.close();
  });
});
