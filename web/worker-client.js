// lumiscope in a Web Worker: the API of index.js with every call answered by a promise, so that
// a page never blocks while a frame is scanned.
//
//   import { createLumiscopeWorker } from './worker-client.js';
//   const ls = await createLumiscopeWorker({ threads: 'auto' });  // ls.threaded tells which module
//   const cascade = await ls.loadCascade(xmlBytes);
//   const result = await cascade.scan(imageData, { minFaceFactor: 8, render: { view: 'heatmap' } });
//   context.putImageData(result.picture, 0, 0);
//
// The worker (worker.js) starts the threaded module when the page is cross-origin isolated and
// more than one thread is asked for, else the one-thread module. A frame's pixels are transferred
// to the worker (the caller's buffer is detached afterwards; pass { transfer: false } to keep it,
// at the cost of a copy), and the result's arrays are transferred back.

import { withHeatmapRgb } from './index.js';

let nextId = 1;

function errorFrom(detail) {
  if (detail.name === 'AbortError' && typeof DOMException === 'function') {
    return new DOMException(detail.message, 'AbortError');
  }
  const error = new Error(detail.message);
  if (detail.name && detail.name !== 'Error') error.name = detail.name;
  if (detail.code !== undefined) error.code = detail.code;
  return error;
}

function imageOf(plain) {
  if (!plain) return undefined;
  if (typeof ImageData === 'function' && plain.width > 0 && plain.height > 0) {
    return new ImageData(plain.data, plain.width, plain.height);
  }
  return { ...plain, colorSpace: 'srgb' };
}

// The frame's pixels as a buffer of their own, and whether it may be transferred as it is.
function framePixels(image, transfer) {
  const data = image.data;
  let view;
  if (data instanceof ArrayBuffer) view = new Uint8Array(data);
  else if (ArrayBuffer.isView(data)) view = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  else throw new TypeError('lumiscope: the frame needs its pixels as data');
  const whole = view.byteOffset === 0 && view.byteLength === view.buffer.byteLength;
  const shared = typeof SharedArrayBuffer === 'function' && view.buffer instanceof SharedArrayBuffer;
  if (!transfer || !whole || shared) view = view.slice();
  return view;
}

class WorkerLumiscope {
  constructor(worker) {
    this._worker = worker;
    this._pending = new Map();
    worker.onmessage = (event) => {
      const { id, value, error, progress } = event.data;
      const pending = this._pending.get(id);
      if (!pending) return;
      if (progress) {
        pending.onProgress?.(progress[0], progress[1]);
        return;
      }
      this._pending.delete(id);
      if (error) pending.reject(errorFrom(error));
      else pending.resolve(value);
    };
    worker.onerror = (event) => {
      const error = new Error(`lumiscope worker: ${event.message ?? 'failed to start'}`);
      for (const pending of this._pending.values()) pending.reject(error);
      this._pending.clear();
    };
  }

  _send(message, transfer = [], onProgress) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      this._pending.set(id, { resolve, reject, onProgress });
      this._worker.postMessage({ ...message, id }, transfer);
    });
  }

  /** Loads a cascade from its file's bytes or text; rejects with the library's message. */
  async loadCascade(xml) {
    const bytes =
      typeof xml === 'string'
        ? new TextEncoder().encode(xml)
        : xml instanceof ArrayBuffer
          ? new Uint8Array(xml.slice(0))
          : new Uint8Array(xml.buffer, xml.byteOffset, xml.byteLength).slice();
    const { cascade, info } = await this._send({ op: 'load', bytes: bytes.buffer }, [bytes.buffer]);
    return new WorkerCascade(this, cascade, info);
  }

  /** The 768 bytes of a colour map. */
  colormapTable(name = 'plasma') {
    return this._send({ op: 'colormap', name });
  }

  /** Ends the worker; every call still waiting is rejected. */
  terminate() {
    this._worker.terminate();
    const error = new Error('lumiscope worker: terminated');
    for (const pending of this._pending.values()) pending.reject(error);
    this._pending.clear();
  }
}

class WorkerCascade {
  constructor(owner, id, info) {
    this._owner = owner;
    this._id = id;
    this.info = info;
  }

  /**
   * Scans a frame (ImageData or { width, height, data, layout?, stride? }) with index.js's scan
   * options; onProgress runs on the page with the worker's reports. signal: aborting it rejects
   * the promise at once; a cross-origin isolated page also stops the scan itself at its next
   * progress report. options.transfer (default true): hand the frame's buffer to the worker.
   */
  async scan(image, options = {}) {
    if (this._id === 0) throw new Error('lumiscope: the cascade was freed');
    const { onProgress, signal, transfer = true, ...rest } = options;
    if (signal?.aborted) throw signal.reason ?? errorFrom({ name: 'AbortError', message: 'aborted' });
    const pixels = framePixels(image, transfer);
    const frame = {
      width: image.width,
      height: image.height,
      data: pixels,
      layout: image.layout ?? (typeof ImageData === 'function' && image instanceof ImageData ? 'rgba' : undefined),
      stride: image.stride,
    };
    const shared = signal && typeof SharedArrayBuffer === 'function' && globalThis.crossOriginIsolated;
    const cancel = shared ? new SharedArrayBuffer(4) : undefined;
    const answer = this._owner._send(
      { op: 'scan', cascade: this._id, frame, options: rest, progress: !!onProgress, cancel },
      [pixels.buffer], onProgress);
    let result;
    if (signal) {
      let onAbort;
      const aborted = new Promise((_, reject) => {
        onAbort = () => {
          if (cancel) Atomics.store(new Int32Array(cancel), 0, 1);
          reject(signal.reason);
        };
        signal.addEventListener('abort', onAbort, { once: true });
      });
      answer.catch(() => {});
      try {
        result = await Promise.race([answer, aborted]);
      } finally {
        signal.removeEventListener('abort', onAbort);
      }
    } else {
      result = await answer;
    }
    const sharedPicture = result.picture && result.picture.data === result.heatmap?.data;
    result.heatmap = imageOf(result.heatmap);
    result.picture = sharedPicture ? result.heatmap : imageOf(result.picture);
    return withHeatmapRgb(result);
  }

  /** Releases the cascade in the worker. */
  async free() {
    if (this._id === 0) return;
    const id = this._id;
    this._id = 0;
    await this._owner._send({ op: 'free', cascade: id });
  }
}

/**
 * Starts lumiscope in a module Web Worker. options: index.js's createLumiscope options (threads,
 * baseUrl) and workerUrl (default: worker.js beside this file). Resolves with an object whose
 * threaded, maxThreads and version say what was started.
 */
export async function createLumiscopeWorker(options = {}) {
  const { workerUrl, ...settings } = options;
  const url = workerUrl ? new URL(workerUrl, globalThis.location?.href) : new URL('./worker.js', import.meta.url);
  if (settings.baseUrl) settings.baseUrl = new URL(settings.baseUrl, globalThis.location?.href).href;
  const worker = new Worker(url, { type: 'module' });
  const ls = new WorkerLumiscope(worker);
  try {
    Object.assign(ls, await ls._send({ op: 'init', options: settings }));
  } catch (error) {
    worker.terminate();
    throw error;
  }
  return ls;
}
