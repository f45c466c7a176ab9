// make bench-web: the web app's benchmark page (bench.html) in Debian's headless Chromium, beside
// the native library scanning the same photo with the same threads and factors (through the
// Python binding of Debian's python3 with numpy, on build/liblumiscope.so). Prints one table.
//
//   node web/app-test/bench.js [--threads 1,6] [--factors 4,8,20] [--frames 30]
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { repository } from '../test/support.js';
import { launch, serve } from './browser.js';

const { values } = parseArgs({
  options: {
    threads: { type: 'string', default: '1,6' },
    factors: { type: 'string', default: '4,8,20' },
    frames: { type: 'string', default: '30' },
  },
});

const nativeBuild = process.env.LUMISCOPE_NATIVE_BUILD ?? join(repository, 'build');
const native = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import json, statistics, sys, time
import numpy, lumiscope
from matplotlib.image import imread
photo = (imread(sys.argv[1])[:, :, :3] * 255 + 0.5).astype(numpy.uint8)
cascade = lumiscope.Classifier(sys.argv[2])
out = {}
for threads in map(int, sys.argv[3].split(',')):
    for factor in map(int, sys.argv[4].split(',')):
        times = []
        for i in range(3 + int(sys.argv[5])):
            started = time.perf_counter()
            cascade.scan(photo, factor, threads=threads)
            if i >= 3:
                times.append((time.perf_counter() - started) * 1000)
        out[f"{threads} {factor}"] = statistics.median(times)
print(json.dumps(out))
`, join(repository, 'tests/data/golden/astronaut-640x480.png'),
  '/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml',
  values.threads, values.factors, values.frames], {
  encoding: 'utf8',
  env: {
    ...process.env,
    PYTHONPATH: join(repository, 'python'),
    LUMISCOPE_LIBRARY: join(nativeBuild, 'liblumiscope.so'),
  },
}));

const server = await serve();
const browser = await launch();
try {
  const page = await browser.newPage();
  const query = new URLSearchParams({ threads: values.threads, factors: values.factors, frames: values.frames });
  await page.goto(`${server.url}bench.html?${query}`);
  await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state),
    { timeout: 0, polling: 200 });
  const rows = await page.evaluate(() => window.benchResults);
  if (!rows) throw new Error(await page.$eval('#status', (e) => e.textContent));
  const version = await browser.version();
  console.log(`lumiscope web benchmark: 640x480 photo, frontal-face cascade, ${values.frames} frames each (median), ${version}`);
  console.log('threads  module      factor  web scan ms  web frame ms  frames/s  native ms  web/native');
  for (const r of rows) {
    const n = native[`${r.threads} ${r.factor}`];
    console.log([
      String(r.threads).padStart(7), (r.threaded ? 'threaded' : 'one thread').padEnd(10),
      String(r.factor).padStart(7), r.scanMs.toFixed(2).padStart(12), r.frameMs.toFixed(2).padStart(13),
      r.framesPerSecond.toFixed(1).padStart(9), n.toFixed(2).padStart(10), (r.scanMs / n).toFixed(2).padStart(11),
    ].join(' '));
  }
} finally {
  await browser.close();
  await server.close();
}
