// The worker API (worker-client.js) on a page of the site: frames handed over without a copy,
// cancellation of a scan under way, and the same answers as the module on the page's own thread.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launch, serve } from './browser.js';

describe('the worker API in a cross-origin isolated page', () => {
  let server, browser, page;
  before(async () => {
    [server, browser] = await Promise.all([serve(), launch()]);
    page = await browser.newPage();
    await page.goto(`${server.url}bench.html?threads=&factors=`);  // a page of the site, idle
    await page.evaluate(async () => {
      const { createLumiscopeWorker } = await import('./lumiscope/worker-client.js');
      window.ls = await createLumiscopeWorker({ threads: 4, workerUrl: 'lumiscope/worker.js' });
      const xml = await (await fetch('data/haarcascade_frontalface_default.xml')).arrayBuffer();
      window.cascade = await window.ls.loadCascade(xml);
      const photo = await createImageBitmap(await (await fetch('data/astronaut-640x480.png')).blob());
      const canvas = new OffscreenCanvas(640, 480);
      const context = canvas.getContext('2d');
      context.drawImage(photo, 0, 0);
      window.photo = () => context.getImageData(0, 0, 640, 480);
    });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('transfers the frame unless asked to keep it, and answers as the module on the page does', async () => {
    const answer = await page.evaluate(async () => {
      const { createLumiscope } = await import('./lumiscope/index.js');
      const here = await createLumiscope();
      const xml = await (await fetch('data/haarcascade_frontalface_default.xml')).arrayBuffer();
      const local = here.loadCascade(xml).scan(window.photo(), { minFaceFactor: 8 });
      const moved = window.photo();
      const kept = window.photo();
      const a = await window.cascade.scan(moved, { minFaceFactor: 8 });
      const b = await window.cascade.scan(kept, { minFaceFactor: 8, transfer: false });
      const same = (x, y) => x.length === y.length && x.every((v, i) => v === y[i]);
      return {
        threaded: window.ls.threaded,
        movedLength: moved.data.byteLength,
        keptLength: kept.data.byteLength,
        sameAsPage: same(a.heatmapRgb, local.heatmapRgb) && same(b.heatmapRgb, local.heatmapRgb),
        imageData: a.heatmap instanceof ImageData,
      };
    });
    assert.deepEqual(answer, {
      threaded: true, movedLength: 0, keptLength: 640 * 480 * 4, sameAsPage: true, imageData: true,
    });
  });

  it('stops a scan under way when its signal is aborted, and scans on afterwards', async () => {
    const answer = await page.evaluate(async () => {
      const controller = new AbortController();
      const reports = [];
      let error = null;
      try {
        await window.cascade.scan(window.photo(), {
          minFaceFactor: 20,
          signal: controller.signal,
          onProgress: (done, total) => {
            reports.push([done, total]);
            if (reports.length === 2) controller.abort();
          },
        });
      } catch (e) {
        error = e.name;
      }
      // The next scan is answered after the aborted one has stopped: its reports are all in.
      const next = await window.cascade.scan(window.photo(), { minFaceFactor: 8 });
      const [lastDone, total] = reports.at(-1);
      return { error, stoppedEarly: lastDone < total, next: next.width };
    });
    assert.deepEqual(answer, { error: 'AbortError', stoppedEarly: true, next: 640 });
  });

  it('rejects a scan that fails with the library\'s message and status', async () => {
    const answer = await page.evaluate(async () => {
      try {
        await window.cascade.scan(window.photo(), { minFaceFactor: 0 });
        return null;
      } catch (e) {
        return { message: e.message, code: e.code };
      }
    });
    assert.ok(answer, 'the scan was not refused');
    assert.equal(answer.code, 'bad argument');
    assert.match(answer.message, /min_face_factor/);
  });
});
