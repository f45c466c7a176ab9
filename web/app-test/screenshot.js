// The README's picture of the web app (docs/web-app.png): the bundled photo with the frontal-face
// cascade, its heatmap beside it and the windows under the pointer, as headless Chromium shows it.
//
//   node web/app-test/screenshot.js [OUT.png]
import { join } from 'node:path';

import { repository } from '../test/support.js';
import { launch, openApp, serve } from './browser.js';

const out = process.argv[2] ?? join(repository, 'docs', 'web-app.png');
const server = await serve();
const browser = await launch();
try {
  const page = await openApp(browser, server.url, { image: 'photo', factor: 8, overlay: 0.7 });
  await page.setViewport({ width: 1180, height: 760, deviceScaleFactor: 0.75 });
  const area = await (await page.$('#view')).boundingBox();
  await page.mouse.move(area.x + area.width * 0.47, area.y + area.height * 0.3);
  await page.waitForSelector('#hover table');
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.close();
}
