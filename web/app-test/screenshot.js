// The pictures of the web app in docs/, as headless Chromium shows it: the README's
// (docs/web-app.png: the bundled photo with the frontal-face cascade, its heatmap beside it and
// the windows under the pointer) and, with --camera, the app running on Chromium's fake camera
// (docs/web-camera.png: its moving test picture, scanned frame after frame, then paused).
//
//   node web/app-test/screenshot.js [--camera] [OUT.png]
import { join } from 'node:path';

import { repository } from '../test/support.js';
import { launch, openApp, serve, waitForState } from './browser.js';

const camera = process.argv.includes('--camera');
const named = process.argv.slice(2).filter((a) => a !== '--camera');
const out = named[0] ?? join(repository, 'docs', camera ? 'web-camera.png' : 'web-app.png');
const server = await serve();
const browser = await launch();
try {
  const page = await openApp(browser, server.url,
    { image: camera ? 'camera' : 'photo', factor: 8, overlay: 0.7 });
  await page.setViewport({ width: 1180, height: 760, deviceScaleFactor: 0.75 });
  if (camera) {
    // Some frames scanned, so that the frames per second shown are the camera's own.
    await page.waitForFunction(() => window.lumiscope.scans >= 60, { timeout: 60000, polling: 100 });
    await page.click('#pause');
    await waitForState(page);
  }
  const area = await (await page.$('#view')).boundingBox();
  await page.mouse.move(area.x + area.width * 0.47, area.y + area.height * 0.3);
  await page.waitForSelector('#hover table');
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.close();
}
