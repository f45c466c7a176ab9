// The TypeScript declarations (index.d.ts, worker-client.d.ts) against the API's documented use,
// checked by `tsc -p web` in make test-web: what a caller writes compiles, and what the API
// refuses is refused by the types too (each @ts-expect-error fails the check if its line
// compiles).
import { createLumiscope, threadsAvailable, withHeatmapRgb } from '../index.js';
import type { Cascade, Frame, ScanOptions, ScanResult } from '../index.js';
import { createLumiscopeWorker } from '../worker-client.js';

export async function onThePage(xml: Uint8Array, frame: ImageData, canvas: CanvasRenderingContext2D) {
  const ls = await createLumiscope({ threads: threadsAvailable() ? 'auto' : 1 });
  const cascade: Cascade = ls.loadCascade(xml);
  const stages: number = cascade.info.stageCount;
  const controller = new AbortController();
  const options: ScanOptions = {
    minFaceFactor: 8,
    views: ['heatmap', 'levels', 'windows', 'detections'],
    colormap: 'viridis',
    stages: [0, stages],
    windowSizes: [24],
    mode: 'detector',
    threads: 4,
    onProgress: (done, total) => done <= total,
    signal: controller.signal,
    render: { view: 'work', colormap: 'binary', overlay: 0.5 },
  };
  const result: ScanResult = cascade.scan(frame, options);
  const rgb: Uint8Array | undefined = result.heatmapRgb;
  const levels: Uint8Array | undefined = result.levels;
  const work: bigint | undefined = result.work?.[0];
  const firstPass = result.passes[0];
  const score: number | undefined = firstPass.scores?.[0];
  const found = result.detections?.map((d) => [d.x, d.y, d.width, d.height, d.neighbors]);
  if (result.picture instanceof ImageData) canvas.putImageData(result.picture, 0, 0);
  const grey: Frame = { width: 2, height: 1, data: new Uint8Array(2), layout: 'grey', stride: 2 };
  cascade.scan(grey);
  const table: Uint8Array = ls.colormapTable('nipy_spectral');
  // @ts-expect-error: not a view
  cascade.scan(frame, { views: ['nothing'] });
  // @ts-expect-error: not a mode
  cascade.scan(frame, { mode: 'fast' });
  // @ts-expect-error: not a colour map
  ls.colormapTable('jet');
  // @ts-expect-error: the RGB bytes are made from the heatmap, not set
  result.heatmapRgb = new Uint8Array(3);
  cascade.free();
  return [rgb, levels, work, score, found, table, withHeatmapRgb({ heatmap: result.heatmap })];
}

export async function inAWorker(xml: ArrayBuffer, frame: ImageData) {
  const ls = await createLumiscopeWorker({ threads: 6, workerUrl: 'lumiscope/worker.js' });
  const cascade = await ls.loadCascade(xml);
  const result = await cascade.scan(frame, {
    minFaceFactor: 20, transfer: false, onProgress: (done: number) => void done,
  });
  const ms: number = result.scanMs;
  // @ts-expect-error: a worker's scan is a promise
  const immediate: ScanResult = cascade.scan(frame);
  await cascade.free();
  ls.terminate();
  return [ms, immediate, ls.crossOriginIsolated];
}
