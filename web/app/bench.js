// The web app's benchmark: the bundled photo scanned again and again in a Web Worker, per thread
// count and min face factor, as the app scans camera frames (the frame read from a canvas and
// transferred, the heatmap picture drawn back). Results on window.benchResults, and the table.
import { createLumiscopeWorker } from './lumiscope/worker-client.js';

const q = new URLSearchParams(location.search);
const list = (name, fallback) => (q.get(name) ?? fallback).split(',').map(Number).filter((n) => n > 0);
const threadCounts = list('threads', '1,6');
const factors = list('factors', '4,8,20');
const frames = Number(q.get('frames') ?? 30);
const warmup = 3;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function main() {
  document.body.dataset.state = 'scanning';
  const frameCanvas = document.getElementById('frame');
  const frameContext = frameCanvas.getContext('2d', { willReadFrequently: true });
  const view = document.getElementById('view').getContext('2d');
  const photo = await createImageBitmap(await (await fetch('data/astronaut-640x480.png')).blob());
  frameContext.drawImage(photo, 0, 0);
  const xml = await (await fetch('data/haarcascade_frontalface_default.xml')).arrayBuffer();
  const results = [];
  for (const threads of threadCounts) {
    const ls = await createLumiscopeWorker({ threads, workerUrl: 'lumiscope/worker.js' });
    const cascade = await ls.loadCascade(xml);
    for (const factor of factors) {
      document.getElementById('status').textContent = `${threads} threads, factor ${factor}`;
      const scanMs = [];
      const frameMs = [];
      for (let i = 0; i < warmup + frames; ++i) {
        const started = performance.now();
        const frame = frameContext.getImageData(0, 0, 640, 480);
        const result = await cascade.scan(frame, {
          minFaceFactor: factor, views: ['heatmap'], render: { view: 'heatmap' }, threads,
        });
        view.putImageData(result.picture, 0, 0);
        if (i >= warmup) {
          scanMs.push(result.scanMs);
          frameMs.push(performance.now() - started);
        }
      }
      const row = {
        threads: ls.maxThreads,
        threaded: ls.threaded,
        factor,
        scanMs: median(scanMs),
        frameMs: median(frameMs),
        framesPerSecond: 1000 / median(frameMs),
      };
      results.push(row);
      const tr = document.createElement('tr');
      for (const value of [row.threads, row.threaded ? 'threaded' : 'one thread', factor,
        row.scanMs.toFixed(2), row.frameMs.toFixed(2), row.framesPerSecond.toFixed(1)]) {
        const td = document.createElement('td');
        td.textContent = value;
        tr.append(td);
      }
      document.querySelector('#results tbody').append(tr);
    }
    await cascade.free();
    ls.terminate();
  }
  window.benchResults = results;
  document.getElementById('status').textContent = 'done';
  document.body.dataset.state = 'done';
}

main().catch((error) => {
  document.getElementById('status').textContent = error.message;
  document.body.dataset.state = 'error';
});
