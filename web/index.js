// lumiscope in JavaScript: the library compiled to WebAssembly (make web), for node and for pages
// (best inside a Web Worker: a scan runs to its end on the thread that calls it).
//
//   import { createLumiscope } from 'lumiscope';
//   const ls = await createLumiscope();
//   const cascade = ls.loadCascade(xmlBytes);          // throws an Error with the library's message
//   const result = cascade.scan(imageData, { minFaceFactor: 8, views: ['heatmap', 'detections'] });
//   context.putImageData(new ImageData(result.heatmap.data, result.width, result.height), 0, 0);
//   cascade.free();
//
// The C functions it calls are the glue of src/lumiscope_web.cpp, which takes and gives plain
// numbers, strings and pointers: nothing here knows the layout of a C struct.

const IS_NODE =
  typeof process === 'object' && typeof process.versions === 'object' && !!process.versions.node;

const VIEW_NAMES = ['heatmap', 'levels', 'drawing', 'work', 'windows', 'detections', 'stages'];
// The pictures lumiscope_render draws (options.render.view), each with the view it reads.
const PICTURE_VIEWS = {
  heatmap: 'levels',
  levels: 'levels',
  drawing: 'drawing',
  work: 'work',
  stages: 'stages',
  detections: 'detections',
};
const COLORMAP_NAMES = ['plasma', 'viridis', 'nipy_spectral', 'binary'];
const LAYOUT_NAMES = { rgb: 3, bgr: 3, rgba: 4, bgra: 4, grey: 1 };
const ERROR_BUFFER_SIZE = 1024;

// Whether this context can run the threaded module: SharedArrayBuffer, which pages have only
// when cross-origin isolated (COOP and COEP headers); node always has it.
export function threadsAvailable() {
  if (typeof SharedArrayBuffer === 'undefined' || typeof Atomics === 'undefined') return false;
  return IS_NODE || globalThis.crossOriginIsolated === true;
}

// The processors this context reports.
async function processorCount() {
  if (typeof navigator === 'object' && navigator.hardwareConcurrency) {
    return navigator.hardwareConcurrency;
  }
  if (IS_NODE) {
    const os = await import('node:os');
    return os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  }
  return 1;
}

// Loads emscripten's factory script (a classic script, CommonJS in node).
async function loadFactory(url) {
  if (IS_NODE) {
    const { createRequire } = await import('node:module');
    const { fileURLToPath } = await import('node:url');
    const require = createRequire(import.meta.url);
    return require(fileURLToPath(url));
  }
  if (typeof importScripts === 'function') {
    // A classic Web Worker; a module worker has importScripts too, but it throws a TypeError.
    try {
      importScripts(url.href);
      return globalThis.createLumiscopeModule;
    } catch (error) {
      if (!(error instanceof TypeError)) throw error;
    }
  }
  if (typeof document === 'object') {
    await new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = url.href;
      script.onload = resolve;
      script.onerror = () => reject(new Error(`lumiscope: cannot load ${url.href}`));
      document.head.appendChild(script);
    });
    return globalThis.createLumiscopeModule;
  }
  // A module worker has no importScripts: the script is evaluated as the classic one it is.
  const response = await fetch(url.href);
  if (!response.ok) throw new Error(`lumiscope: cannot load ${url.href}`);
  const text = await response.text();
  return new Function(`${text}\nreturn createLumiscopeModule;`)();
}

// Starts a lumiscope module. options.threads: the most threads one scan may use (a number, or
// 'auto' for one per processor); above 1 (and where threadsAvailable()) the threaded module is
// started with that many threads less the caller's, else the one-thread module. options.baseUrl:
// where the dist/ files are (default: beside this file).
export async function createLumiscope(options = {}) {
  let threads = options.threads ?? 1;
  if (threads === 'auto') threads = await processorCount();
  if (!Number.isInteger(threads) || threads < 1) {
    throw new RangeError('lumiscope: threads must be a whole number from 1, or "auto"');
  }
  if (!threadsAvailable()) threads = 1;
  const threaded = threads > 1;
  const base = options.baseUrl ? new URL(options.baseUrl) : new URL('./dist/', import.meta.url);
  const name = threaded ? 'lumiscope-core-threads' : 'lumiscope-core';
  const scriptUrl = new URL(`${name}.js`, base);
  const factory = await loadFactory(scriptUrl);
  const settings = {
    locateFile: (path) => new URL(path, base).href,
    mainScriptUrlOrBlob: scriptUrl.href,
    lumiscopePoolSize: threads - 1,
  };
  if (IS_NODE) {
    // Read from the file: node's fetch takes no file paths.
    const { readFile } = await import('node:fs/promises');
    settings.wasmBinary = await readFile(new URL(`${name}.wasm`, base));
    const { fileURLToPath } = await import('node:url');
    settings.locateFile = (path) => fileURLToPath(new URL(path, base));
    settings.mainScriptUrlOrBlob = fileURLToPath(scriptUrl);
  }
  const module = await factory(settings);
  if (IS_NODE && module.PThread) {
    // The started threads (node's worker threads) do not keep a program alive that is done.
    for (const worker of [...module.PThread.unusedWorkers, ...module.PThread.runningWorkers]) {
      worker.unref?.();
    }
  }
  return new Lumiscope(module, threaded, threads);
}

class Lumiscope {
  constructor(module, threaded, maxThreads) {
    this._m = module;
    /** Whether this is the threaded module. */
    this.threaded = threaded;
    /** The most threads one scan may use. */
    this.maxThreads = maxThreads;
    this._constants = new Map();
    this._progress = new Map();
    this._nextProgressId = 1;
    module.lumiscopeProgress = (id, done, total) => {
      const listener = this._progress.get(id);
      return listener ? listener(done, total) : false;
    };
    this._registry =
      typeof FinalizationRegistry === 'function'
        ? new FinalizationRegistry((handle) => this._call('lumiscope_classifier_free', [handle]))
        : null;
    /** The library's version, "MAJOR.MINOR.PATCH". */
    this.version = module.UTF8ToString(this._call('lumiscope_version_string', []));
  }

  _call(name, args, types) {
    return this._m.ccall(name, 'number', types ?? args.map(() => 'number'), args);
  }

  _constant(name) {
    let value = this._constants.get(name);
    if (value === undefined) {
      value = this._call('lumiscope_web_constant', [name], ['string']);
      if (Number.isNaN(value)) throw new Error(`lumiscope: the module has no ${name}`);
      this._constants.set(name, value);
    }
    return value;
  }

  _memory() {
    return this._m.wasmMemory ? this._m.wasmMemory.buffer : this._m.HEAPU8.buffer;
  }

  // Copies bytes into memory the module allocates; the caller frees the pointer.
  _copyIn(bytes) {
    const pointer = this._call('malloc', [Math.max(1, bytes.byteLength)]);
    if (pointer === 0) throw new Error('lumiscope: out of memory');
    new Uint8Array(this._memory(), pointer, bytes.byteLength).set(bytes);
    return pointer;
  }

  /**
   * Loads a cascade from the bytes of its XML file (Uint8Array, ArrayBuffer or another view, or
   * a string). Throws an Error with the library's message when it refuses it.
   */
  loadCascade(xml) {
    const bytes = toBytes(xml);
    const data = this._copyIn(bytes);
    const error = this._call('malloc', [ERROR_BUFFER_SIZE]);
    try {
      const handle = this._call('lumiscope_classifier_load_buffer', [
        data,
        bytes.byteLength,
        error,
        ERROR_BUFFER_SIZE,
      ]);
      if (handle === 0) throw new Error(this._m.UTF8ToString(error));
      return new Cascade(this, handle);
    } finally {
      this._call('free', [data]);
      this._call('free', [error]);
    }
  }

  /** The 256 colours of a colour map, red, green and blue of each level (768 bytes). */
  colormapTable(colormap = 'plasma') {
    const table = this._call('malloc', [768]);
    try {
      const status = this._call('lumiscope_colormap_table', [this._colormap(colormap), table]);
      if (status !== this._constant('LUMISCOPE_OK')) throw new Error('lumiscope: no such colour map');
      return new Uint8Array(this._memory(), table, 768).slice();
    } finally {
      this._call('free', [table]);
    }
  }

  _colormap(name) {
    if (!COLORMAP_NAMES.includes(name)) {
      throw new RangeError(`lumiscope: colormap must be one of ${COLORMAP_NAMES.join(', ')}`);
    }
    return this._constant(`LUMISCOPE_COLORMAP_${name.toUpperCase()}`);
  }
}

class Cascade {
  constructor(lumiscope, handle) {
    this._ls = lumiscope;
    this._handle = handle;
    lumiscope._registry?.register(this, handle, this);
    const number = (name) =>
      lumiscope._call('lumiscope_web_cascade_info', [handle, name], ['number', 'string']);
    /** The model window, stage and weak-classifier counts, and the layout the file was in. */
    this.info = {
      windowWidth: number('window_width'),
      windowHeight: number('window_height'),
      stageCount: number('stage_count'),
      layout:
        number('layout') === lumiscope._constant('LUMISCOPE_LAYOUT_OLDER') ? 'older' : 'trainer',
      weakCount: number('weak_count'),
      featureCount: number('feature_count'),
      tiltedCount: number('tilted_count'),
    };
  }

  /** Releases the cascade; it cannot scan afterwards. Freeing twice does nothing. */
  free() {
    if (this._handle === 0) return;
    this._ls._registry?.unregister(this);
    this._ls._call('lumiscope_classifier_free', [this._handle]);
    this._handle = 0;
  }

  /**
   * Scans one frame: an ImageData, or { width, height, data, layout?, stride? } with layout
   * 'rgb', 'bgr', 'rgba', 'bgra' or 'grey' (default: from the data's length), stride the bytes from
   * one row to the next (default: none between them). Returns the views asked for; throws an Error
   * with the library's message when the scan fails, and the signal's reason when it is aborted.
   */
  scan(image, options = {}) {
    if (this._handle === 0) throw new Error('lumiscope: the cascade was freed');
    const ls = this._ls;
    const frame = frameOf(image);
    const call = (name, args, types) => ls._call(name, args, types);
    const signal = options.signal;
    if (signal?.aborted) throw signal.reason ?? abortError();

    const web = call('lumiscope_web_options_new', []);
    if (web === 0) throw new Error('lumiscope: out of memory');
    let pixels = 0;
    let scan = 0;
    let out = 0;
    let progressId = 0;
    try {
      const set = (name, value) => {
        if (!call('lumiscope_web_options_set', [web, name, value], ['number', 'string', 'number'])) {
          throw new Error(`lumiscope: the module has no option ${name}`);
        }
      };
      const picture = pictureOptions(ls, options.render);
      let withDetections = false;
      let asked = 0;
      for (let [name, value] of optionValues(ls, options)) {
        if (name === 'views') {
          asked = value;
          withDetections = (value & ls._constant('LUMISCOPE_VIEW_DETECTIONS')) !== 0;
          if (picture) value |= picture.needs;
        }
        set(name, value);
      }
      const threads = options.threads ?? ls.maxThreads;
      if (!Number.isInteger(threads) || threads < 1) {
        throw new RangeError('lumiscope: threads must be a whole number from 1');
      }
      set('threads', Math.min(threads, ls.maxThreads));
      if (options.onProgress || signal) {
        progressId = ls._nextProgressId++;
        ls._progress.set(progressId, (done, total) => {
          options.onProgress?.(done, total);
          return !!signal?.aborted;
        });
        set('progress', progressId);
      }

      pixels = ls._copyIn(frame.bytes);
      scan = call('lumiscope_web_scan', [
        this._handle,
        frame.width,
        frame.height,
        pixels,
        frame.stride,
        ls._constant(`LUMISCOPE_PIXELS_${frame.layout.toUpperCase()}`),
        web,
      ]);
      if (scan === 0) throw new Error('lumiscope: out of memory');
      const status = call('lumiscope_web_status', [scan]);
      if (status === ls._constant('LUMISCOPE_CANCELLED') && signal?.aborted) {
        throw signal.reason ?? abortError();
      }
      if (status !== ls._constant('LUMISCOPE_OK')) {
        const error = new Error(ls._m.UTF8ToString(call('lumiscope_web_message', [scan])));
        error.code = ls._m.UTF8ToString(call('lumiscope_status_name', [status]));
        throw error;
      }
      const result = readResult(ls, scan, withDetections, asked);
      // The heatmap's picture over no frame in the scan's own colour map is the heatmap itself.
      const sameAsHeatmap = picture && result.heatmap && !picture.overFrame &&
        picture.view === ls._constant('LUMISCOPE_RENDER_HEATMAP') &&
        picture.colormap === ls._colormap(options.colormap ?? 'plasma');
      if (sameAsHeatmap) {
        result.picture = result.heatmap;
      } else if (picture) {
        const { width, height } = result;
        out = call('malloc', [Math.max(1, width * height * 4)]);
        if (out === 0) throw new Error('lumiscope: out of memory');
        const format = ls._constant(`LUMISCOPE_PIXELS_${frame.layout.toUpperCase()}`);
        const drawn = call('lumiscope_web_render', [
          scan, picture.overFrame ? pixels : 0, frame.stride, format, picture.view,
          picture.colormap, picture.overlay, out,
        ]);
        if (drawn !== ls._constant('LUMISCOPE_OK')) {
          const error = new Error('lumiscope: the picture cannot be drawn from this result');
          error.code = ls._m.UTF8ToString(call('lumiscope_status_name', [drawn]));
          throw error;
        }
        const data = new Uint8ClampedArray(ls._memory(), out, width * height * 4).slice();
        result.picture = typeof ImageData === 'function' && width > 0 && height > 0
          ? new ImageData(data, width, height)
          : { width, height, data, colorSpace: 'srgb' };
      }
      return result;
    } finally {
      if (out) call('free', [out]);
      if (progressId) ls._progress.delete(progressId);
      if (scan) call('lumiscope_web_scan_free', [scan]);
      if (pixels) call('free', [pixels]);
      call('lumiscope_web_options_free', [web]);
    }
  }
}

function abortError() {
  return typeof DOMException === 'function'
    ? new DOMException('This operation was aborted', 'AbortError')
    : Object.assign(new Error('This operation was aborted'), { name: 'AbortError' });
}

function toBytes(data) {
  if (typeof data === 'string') return new TextEncoder().encode(data);
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError('lumiscope: expected the bytes of a cascade file or its text');
}

function frameOf(image) {
  if (image === null || typeof image !== 'object') throw new TypeError('lumiscope: no image');
  const { width, height } = image;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0) {
    throw new TypeError('lumiscope: the image needs a whole width and height');
  }
  const bytes = toBytes(image.data);
  const pixels = width * height;
  let layout = image.layout;
  if (layout === undefined) {
    // ImageData is RGBA; otherwise the data's length tells 4, 3 or 1 bytes a pixel.
    layout = bytes.byteLength === pixels * 3 ? 'rgb' : bytes.byteLength === pixels ? 'grey' : 'rgba';
    if (pixels === 0 || image.stride) layout = 'rgba';
  }
  const size = LAYOUT_NAMES[layout];
  if (size === undefined) {
    throw new RangeError(`lumiscope: layout must be one of ${Object.keys(LAYOUT_NAMES).join(', ')}`);
  }
  const stride = image.stride ?? 0;
  const row = stride || width * size;
  const needed = height > 0 && width > 0 ? row * (height - 1) + width * size : 0;
  if (bytes.byteLength < needed) {
    throw new RangeError(
      `lumiscope: a ${width} x ${height} ${layout} image needs ${needed} bytes, not ${bytes.byteLength}`);
  }
  return { width, height, bytes, layout, stride };
}

// options.render: { view, colormap, overlay } for lumiscope_render's picture of the result, or
// undefined for none.
function pictureOptions(ls, render) {
  if (render === undefined) return undefined;
  const view = render.view ?? 'heatmap';
  const needs = PICTURE_VIEWS[view];
  if (needs === undefined) {
    throw new RangeError(`lumiscope: render.view is one of ${Object.keys(PICTURE_VIEWS).join(', ')}`);
  }
  const overlay = render.overlay ?? 1;
  if (typeof overlay !== 'number' || !(overlay >= 0 && overlay <= 1)) {
    throw new RangeError('lumiscope: render.overlay is a number from 0 to 1');
  }
  return {
    view: ls._constant(`LUMISCOPE_RENDER_${view.toUpperCase()}`),
    needs: ls._constant(`LUMISCOPE_VIEW_${needs.toUpperCase()}`),
    colormap: ls._colormap(render.colormap ?? 'plasma'),
    overlay,
    // The frame is read for an overlay and for the detections' background only.
    overFrame: overlay < 1 || view === 'detections',
  };
}

function* optionValues(ls, o) {
  if (o.minFaceFactor !== undefined) yield ['min_face_factor', o.minFaceFactor];
  const views = o.views ?? ['heatmap'];
  let bits = 0;
  for (const view of views === 'all' ? VIEW_NAMES : views) {
    if (!VIEW_NAMES.includes(view)) {
      throw new RangeError(`lumiscope: views are ${VIEW_NAMES.join(', ')}, not ${view}`);
    }
    bits |= ls._constant(`LUMISCOPE_VIEW_${view.toUpperCase()}`);
  }
  yield ['views', bits];
  if (o.colormap !== undefined) yield ['colormap', ls._colormap(o.colormap)];
  if (o.stages !== undefined) {
    const [first, end] = o.stages;
    if (first !== undefined) yield ['first_stage', first];
    if (end !== undefined) yield ['end_stage', end];
  }
  if (o.windowSizes !== undefined) {
    const [min, max] = o.windowSizes;
    if (min !== undefined) yield ['min_window', min];
    if (max !== undefined) yield ['max_window', max];
  }
  if (o.mode !== undefined) {
    if (o.mode !== 'specified' && o.mode !== 'detector') {
      throw new RangeError('lumiscope: mode must be "specified" or "detector"');
    }
    yield ['mode', ls._constant(`LUMISCOPE_MODE_${o.mode.toUpperCase()}`)];
  }
  if (o.minNeighbors !== undefined) yield ['min_neighbors', o.minNeighbors];
  if (o.groupEps !== undefined) yield ['group_eps', o.groupEps];
  if (o.scaleFactor !== undefined) yield ['scale_factor', o.scaleFactor];
  if (o.minSize !== undefined) yield ['min_size', o.minSize];
  if (o.maxSize !== undefined) yield ['max_size', o.maxSize];
}

// Copies the views asked for (`asked`, LUMISCOPE_VIEW_* bits) out of the module's memory with
// the rest of a successful scan; the views computed only for a picture stay there.
function readResult(ls, scan, withDetections, asked) {
  const call = (name, args, types) => ls._call(name, args, types);
  const number = (name) => call('lumiscope_web_number', [scan, name], ['number', 'string']);
  const width = number('width');
  const height = number('height');
  const pixels = width * height;
  const view = (name, Type, count) => {
    if ((asked & ls._constant(`LUMISCOPE_VIEW_${name.toUpperCase()}`)) === 0) return undefined;
    const pointer = call('lumiscope_web_view', [scan, name], ['number', 'string']);
    return pointer ? new Type(ls._memory(), pointer, count).slice() : undefined;
  };
  const result = {
    width,
    height,
    stageCount: number('stage_count'),
    accepted: number('accepted'),
    rejected: number('rejected'),
    drawingMin: number('drawing_min'),
    drawingMax: number('drawing_max'),
  };
  if ((asked & ls._constant('LUMISCOPE_VIEW_HEATMAP')) !== 0 &&
      call('lumiscope_web_view', [scan, 'heatmap'], ['number', 'string'])) {
    const rgba = call('lumiscope_web_heatmap_rgba', [scan], ['number']);
    if (!rgba) throw new Error('lumiscope: out of memory');
    const data = new Uint8ClampedArray(ls._memory(), rgba, pixels * 4).slice();
    result.heatmap = imageDataOf(data, width, height);
    withHeatmapRgb(result);
  }
  const levels = view('levels', Uint8Array, pixels);
  if (levels) result.levels = levels;
  const drawing = view('drawing', Int32Array, pixels);
  if (drawing) result.drawing = drawing;
  const work = view('work', BigUint64Array, pixels);
  if (work) result.work = work;
  const stages = view('stages', Uint32Array, pixels);
  if (stages) result.stages = stages;

  const passCount = number('pass_count');
  result.passes = [];
  for (let i = 0; i < passCount; ++i) {
    const field = (name) => call('lumiscope_web_pass', [scan, i, name], ['number', 'number', 'string']);
    const pass = {
      windowSize: field('window_size'),
      scale: field('scale'),
      resampledWidth: field('resampled_width'),
      resampledHeight: field('resampled_height'),
      columns: field('columns'),
      rows: field('rows'),
      accepted: field('accepted'),
      rejected: field('rejected'),
      weakEvaluations: field('weak_evaluations'),
    };
    const cells = pass.columns * pass.rows;
    const passView = (name, Type) => {
      const pointer = call('lumiscope_web_pass_view', [scan, i, name], ['number', 'number', 'string']);
      return pointer ? new Type(ls._memory(), pointer, cells).slice() : undefined;
    };
    const windowStages = passView('stages', Uint32Array);
    if (windowStages) {
      pass.stages = windowStages;
      pass.scores = passView('scores', Float64Array);
    }
    result.passes.push(pass);
  }

  const detectionCount = number('detection_count');
  if (withDetections) {
    result.detections = [];
    for (let i = 0; i < detectionCount; ++i) {
      const field = (name) =>
        call('lumiscope_web_detection', [scan, i, name], ['number', 'number', 'string']);
      result.detections.push({
        x: field('x'),
        y: field('y'),
        width: field('width'),
        height: field('height'),
        pass: field('pass'),
        neighbors: field('neighbors'),
      });
    }
  }
  return result;
}

/**
 * Gives result.heatmapRgb, the heatmap as the library gives it (3 bytes a pixel, RGB), made from
 * result.heatmap's RGBA bytes when first read and kept: a caller that draws the RGBA never pays
 * for a second copy of each frame's heatmap. Scan results have it already; the worker API's
 * client gives it to the results it receives.
 */
export function withHeatmapRgb(result) {
  const rgba = result.heatmap?.data;
  if (!rgba) return result;
  let rgb;
  Object.defineProperty(result, 'heatmapRgb', {
    configurable: true,
    enumerable: true,
    get() {
      if (!rgb) {
        rgb = new Uint8Array((rgba.length >> 2) * 3);
        for (let i = 0, j = 0; j < rgba.length; i += 3, j += 4) {
          rgb[i] = rgba[j];
          rgb[i + 1] = rgba[j + 1];
          rgb[i + 2] = rgba[j + 2];
        }
      }
      return rgb;
    },
  });
  return result;
}

// The heatmap's RGBA bytes as ImageData, or an object of the same shape where there is none.
function imageDataOf(data, width, height) {
  if (typeof ImageData === 'function' && width > 0 && height > 0) {
    return new ImageData(data, width, height);
  }
  return { width, height, data, colorSpace: 'srgb' };
}
