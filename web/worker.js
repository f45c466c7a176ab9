// The Web Worker side of lumiscope's worker API (worker-client.js): a module worker that owns one
// lumiscope module (index.js) and its cascades, and answers the page's messages one at a time.
// Frames arrive as transferred buffers; a result's arrays, copied once out of the module's memory
// by index.js, go back transferred, never copied again.
//
// Messages in: { id, op, ... } with op 'init' ({ options }), 'load' ({ bytes }), 'scan'
// ({ cascade, frame, options, progress, cancel }), 'free' ({ cascade }), 'colormap' ({ name }).
// Messages out: { id, value } or { id, error: { name, message, code } }, and for a scan that asked
// for them { id, progress: [done, total] } before its answer.
import { createLumiscope } from './index.js';

let lumiscope = null;
const cascades = new Map();
let nextCascade = 1;

function errorOf(error) {
  return {
    name: error?.name ?? 'Error',
    message: error?.message ?? String(error),
    code: error?.code,
  };
}

// The buffers of every typed array in a result, for the transfer list.
function buffersOf(result) {
  const buffers = new Set();
  const add = (array) => {
    if (array && ArrayBuffer.isView(array)) buffers.add(array.buffer);
  };
  for (const key of ['levels', 'drawing', 'work', 'stages']) add(result[key]);
  add(result.heatmap?.data);
  add(result.picture?.data);
  for (const pass of result.passes ?? []) {
    add(pass.stages);
    add(pass.scores);
  }
  return [...buffers];
}

// ImageData is sent as a plain object over its transferred bytes; the page makes it ImageData
// again without a copy.
function plainImage(image) {
  return image ? { width: image.width, height: image.height, data: image.data } : undefined;
}

const operations = {
  async init({ options }) {
    lumiscope = await createLumiscope(options ?? {});
    return {
      value: {
        threaded: lumiscope.threaded,
        maxThreads: lumiscope.maxThreads,
        version: lumiscope.version,
        crossOriginIsolated: globalThis.crossOriginIsolated === true,
      },
    };
  },
  load({ bytes }) {
    const cascade = lumiscope.loadCascade(new Uint8Array(bytes));
    const id = nextCascade++;
    cascades.set(id, cascade);
    return { value: { cascade: id, info: cascade.info } };
  },
  free({ cascade }) {
    cascades.get(cascade)?.free();
    cascades.delete(cascade);
    return { value: null };
  },
  colormap({ name }) {
    const table = lumiscope.colormapTable(name);
    return { value: table, transfer: [table.buffer] };
  },
  scan({ id, cascade, frame, options, progress, cancel }) {
    const handle = cascades.get(cascade);
    if (!handle) throw new Error('lumiscope: the cascade was freed');
    // A page that can share memory cancels through a flag it sets (cancel[0] = 1); the scan
    // reads it at each progress report, on this thread.
    const flag = cancel ? new Int32Array(cancel) : null;
    const controller = flag ? new AbortController() : null;
    const scanOptions = { ...options };
    if (progress || flag) {
      scanOptions.onProgress = (done, total) => {
        if (progress) postMessage({ id, progress: [done, total] });
        if (flag && Atomics.load(flag, 0) !== 0) controller.abort();
      };
      if (controller) scanOptions.signal = controller.signal;
    }
    const started = performance.now();
    const result = handle.scan(frame, scanOptions);
    result.scanMs = performance.now() - started;
    // The page makes the heatmap's RGB bytes from its RGBA if it reads them (withHeatmapRgb).
    delete result.heatmapRgb;
    const transfer = buffersOf(result);
    result.heatmap = plainImage(result.heatmap);
    result.picture = plainImage(result.picture);
    return { value: result, transfer };
  },
};

// One message at a time, in order: a scan runs to its end before the next message is read.
let queue = Promise.resolve();
self.onmessage = (event) => {
  const message = event.data;
  queue = queue.then(async () => {
    try {
      const operation = operations[message.op];
      if (!operation) throw new Error(`lumiscope worker: no operation ${message.op}`);
      if (message.op !== 'init' && !lumiscope) throw new Error('lumiscope worker: not started');
      const { value, transfer } = await operation(message);
      postMessage({ id: message.id, value }, transfer ?? []);
    } catch (error) {
      postMessage({ id: message.id, error: errorOf(error) });
    }
  });
};
