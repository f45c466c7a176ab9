// The lumiscope web app: a frame (the camera, a dropped image or video, or the bundled photo) is
// scanned in a Web Worker (lumiscope/worker-client.js) and its picture drawn beside or over it.
// The page's thread only draws, reads controls and posts frames; it never waits for a scan.
//
// For automation: document.body.dataset.state is 'ready', 'scanning', 'done' or 'error', and
// window.lumiscope holds the last result (lastHeatmap: its heatmap's RGB bytes; lastResult;
// lastScanMs) and the worker's module (threaded, maxThreads).
import { createLumiscopeWorker } from './lumiscope/worker-client.js';

const $ = (id) => document.getElementById(id);
const BUNDLED_CASCADES = {
  frontalface: 'data/haarcascade_frontalface_default.xml',
  eye: 'data/haarcascade_eye.xml',
};
const BUNDLED_PHOTO = 'data/astronaut-640x480.png';
const VIEWS = ['heatmap', 'drawing', 'work', 'stages', 'detections'];
const COLORMAPS = ['plasma', 'viridis', 'nipy_spectral', 'binary'];
const WINDOW_SKIPPED = 0xffffffff;

const app = {
  ls: null,            // the worker's lumiscope
  cascades: new Map(), // name -> WorkerCascade
  cascade: null,
  source: null,        // { kind: 'still' | 'video', element? }
  paused: false,
  busy: false,
  again: false,        // a still frame's controls changed during its scan
  frameTimes: [],
  lastResult: null,
};
window.lumiscope = {
  lastResult: null, lastScanMs: null, threaded: null, maxThreads: null, scans: 0,
};
// The last heatmap's RGB bytes, made when read (the view draws the RGBA).
Object.defineProperty(window.lumiscope, 'lastHeatmap', {
  get: () => window.lumiscope.lastResult?.heatmapRgb ?? null,
});
// Whether a scan is under way or due (a test waits for false before it reads the canvases).
Object.defineProperty(window.lumiscope, 'busy', { get: () => app.busy || app.again });
Object.defineProperty(window.lumiscope, 'paused', { get: () => app.paused });

// Frames are taken on a canvas of their own and shown on the frame canvas with their result, so
// that the frame beside the view is always the one it shows.
const grabCanvas = document.createElement('canvas');
const grabContext = grabCanvas.getContext('2d', { willReadFrequently: true });
const frameCanvas = $('frame');
const frameContext = frameCanvas.getContext('2d', { willReadFrequently: true });
const viewCanvas = $('view');
const viewContext = viewCanvas.getContext('2d');

function setState(state) {
  document.body.dataset.state = state;
}

function status(text) {
  $('status').textContent = text;
}

function showError(error) {
  const box = $('message');
  box.textContent = error ? (error.message ?? String(error)) : '';
  box.hidden = !error;
  if (error) setState('error');
}

// --- Controls and the URL ------------------------------------------------------------------

function settings() {
  const end = $('end-stage').value;
  return {
    cascade: $('cascade').value,
    factor: Number($('factor').value),
    mode: $('mode').value,
    view: $('view-select').value,
    colormap: $('colormap').value,
    overlay: Number($('overlay').value),
    firstStage: Number($('first-stage').value) || 0,
    endStage: end === '' ? undefined : Number(end),
    beside: $('beside').checked,
  };
}

function readUrl() {
  const q = new URLSearchParams(location.search);
  const pick = (name, allowed, fallback) => (allowed.includes(q.get(name)) ? q.get(name) : fallback);
  const factor = Number(q.get('factor'));
  if (Number.isInteger(factor) && factor >= 1) {
    $('factor').max = String(Math.max(30, factor));
    $('factor').value = String(factor);
  }
  $('mode').value = pick('mode', ['default', 'detector'], 'default');
  $('view-select').value = pick('view', VIEWS, 'heatmap');
  $('colormap').value = pick('colormap', COLORMAPS, 'plasma');
  const overlay = Number(q.get('overlay'));
  if (q.has('overlay') && overlay >= 0 && overlay <= 1) $('overlay').value = String(overlay);
  if (q.has('stages')) {
    const [first, end] = q.get('stages').split(':');
    $('first-stage').value = first || '0';
    $('end-stage').value = end ?? '';
  }
  if (q.get('layout') === 'over') $('beside').checked = false;
  return {
    image: q.get('image') ?? 'camera',
    cascade: q.get('cascade') ?? 'frontalface',
  };
}

function writeUrl() {
  const s = settings();
  const q = new URLSearchParams(location.search);
  q.set('cascade', s.cascade);
  q.set('factor', String(s.factor));
  q.set('view', s.view);
  q.set('mode', s.mode);
  const optional = [
    ['colormap', s.colormap, 'plasma'],
    ['overlay', String(s.overlay), '1'],
    ['stages', `${s.firstStage}:${s.endStage ?? ''}`, '0:'],
    ['layout', s.beside ? 'beside' : 'over', 'beside'],
  ];
  for (const [name, value, fallback] of optional) {
    if (value === fallback) q.delete(name);
    else q.set(name, value);
  }
  history.replaceState(null, '', `${location.pathname}?${q}`);
}

function scanOptions(s) {
  const stages = [s.firstStage, s.endStage];
  const still = app.source?.kind === 'still' || app.paused;
  // The windows view (for the pointer's details) costs a copy of every window: still frames only.
  const views = still ? ['heatmap', 'detections', 'windows'] : ['heatmap', 'detections'];
  // The legend reads the work view's values; the stages plane is kept with the result.
  if (s.view === 'work' || s.view === 'stages') views.push(s.view);
  return {
    minFaceFactor: s.factor,
    mode: s.mode === 'detector' ? 'detector' : 'specified',
    colormap: s.colormap,
    stages,
    views,
    render: { view: s.view, colormap: s.colormap, overlay: s.overlay },
  };
}

// --- Frames ----------------------------------------------------------------------------------

function sizeCanvases(width, height) {
  for (const canvas of [grabCanvas, frameCanvas, viewCanvas]) {
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
  }
}

function stopSource() {
  const video = $('video');
  if (video.srcObject) {
    for (const track of video.srcObject.getTracks()) track.stop();
    video.srcObject = null;
  }
  if (video.src) {
    URL.revokeObjectURL(video.src);
    video.removeAttribute('src');
    video.load();
  }
  app.source = null;
}

async function useStill(bitmapSource, label) {
  stopSource();
  const bitmap = await createImageBitmap(bitmapSource);
  sizeCanvases(bitmap.width, bitmap.height);
  grabContext.drawImage(bitmap, 0, 0);
  frameContext.drawImage(bitmap, 0, 0);
  bitmap.close?.();
  app.source = { kind: 'still', label };
  $('pause').disabled = true;
  $('step').disabled = true;
  requestScan();
}

async function usePhoto() {
  const response = await fetch(BUNDLED_PHOTO);
  if (!response.ok) throw new Error(`cannot load ${BUNDLED_PHOTO}`);
  await useStill(await response.blob(), 'the bundled photo');
}

async function useVideo(setup, label) {
  stopSource();
  const video = $('video');
  await setup(video);
  await video.play();
  if (video.readyState < 2) await new Promise((resolve) => video.addEventListener('loadeddata', resolve, { once: true }));
  sizeCanvases(video.videoWidth, video.videoHeight);
  app.source = { kind: 'video', label, element: video };
  $('pause').disabled = false;
  $('step').disabled = false;
  setPaused(false);
  requestAnimationFrame(loop);
}

function useCamera() {
  if (!navigator.mediaDevices?.getUserMedia) throw new Error('this browser gives no camera (getUserMedia)');
  return useVideo(async (video) => {
    video.srcObject = await navigator.mediaDevices.getUserMedia({
      video: { width: { ideal: 640 }, height: { ideal: 480 } },
      audio: false,
    });
  }, 'the camera');
}

function useVideoFile(file) {
  return useVideo(async (video) => {
    video.src = URL.createObjectURL(file);
    video.loop = true;
  }, file.name);
}

// The next frame's pixels, as the worker will scan them.
function grabFrame() {
  const source = app.source;
  if (source?.kind === 'video') {
    const video = source.element;
    if (video.videoWidth === 0) return null;
    sizeCanvases(video.videoWidth, video.videoHeight);
    grabContext.drawImage(video, 0, 0, grabCanvas.width, grabCanvas.height);
  }
  return grabContext.getImageData(0, 0, grabCanvas.width, grabCanvas.height);
}

// --- Scanning --------------------------------------------------------------------------------

async function scanFrame(frame) {
  if (!app.cascade || !frame) return;
  app.busy = true;
  setState('scanning');
  const s = settings();
  const started = performance.now();
  try {
    const result = await app.cascade.scan(frame, scanOptions(s));
    showError(null);
    show(result, s, performance.now() - started);
    setState('done');
  } catch (error) {
    showError(error);
  } finally {
    app.busy = false;
  }
}

// A frame is scanned when the controls change (a still one only then); a change during a scan
// scans again once it is done.
function requestScan() {
  if (app.busy) {
    app.again = true;
    return;
  }
  runScans();
}

async function runScans() {
  do {
    app.again = false;
    await scanFrame(grabFrame());
  } while (app.again);
}

// Live frames: the next one is taken when the last result is on screen.
async function loop() {
  if (app.source?.kind !== 'video' || app.paused) return;
  if (!app.busy) await runScans();
  if (app.source?.kind === 'video' && !app.paused) requestAnimationFrame(loop);
}

function rescan() {
  writeUrl();
  if (app.source?.kind === 'still' || app.paused) requestScan();
}

function setPaused(paused) {
  app.paused = paused;
  $('pause').textContent = paused ? 'Play' : 'Pause';
  const video = app.source?.element;
  if (video) {
    if (paused) video.pause();
    else video.play().catch(() => {});
  }
  if (!paused) requestAnimationFrame(loop);
  else requestScan();  // the frame on screen again, with its windows
}

async function step() {
  if (app.source?.kind !== 'video') return;
  if (!app.paused) setPaused(true);
  const video = app.source.element;
  if (video.srcObject) {
    // The camera: played until its next frame is shown, then paused again.
    await video.play();
    await new Promise((resolve) => {
      if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(() => resolve());
      else setTimeout(resolve, 50);
    });
    video.pause();
  } else if (Number.isFinite(video.duration)) {
    // A video file: one frame on (at 30 frames a second when the file does not say).
    video.currentTime = Math.min(video.duration, video.currentTime + 1 / 30);
    await new Promise((resolve) => video.addEventListener('seeked', resolve, { once: true }));
  }
  requestScan();
}

// --- Showing a result ------------------------------------------------------------------------

function show(result, s, roundTripMs) {
  app.lastResult = result;
  frameContext.drawImage(grabCanvas, 0, 0);
  viewContext.putImageData(result.picture, 0, 0);
  window.lumiscope.lastResult = result;
  window.lumiscope.lastScanMs = result.scanMs;
  window.lumiscope.lastSettings = s;
  window.lumiscope.scans += 1;

  $('scan-ms').textContent = result.scanMs.toFixed(1);
  const now = performance.now();
  app.frameTimes.push(now);
  while (app.frameTimes.length > 1 && now - app.frameTimes[0] > 1000) app.frameTimes.shift();
  $('fps').textContent = app.source?.kind === 'video' && !app.paused && app.frameTimes.length > 1
    ? ((app.frameTimes.length - 1) * 1000 / (now - app.frameTimes[0])).toFixed(1)
    : (1000 / roundTripMs).toFixed(1);
  const detections = result.detections?.length ?? 0;
  $('windows-count').textContent =
    `${result.accepted} accepted, ${result.rejected} rejected windows, ${detections} detections`;
  $('view-caption').textContent = `${s.view}${s.overlay < 1 ? ` over the frame (${s.overlay})` : ''}`;
  drawLegend(result, s);
}

function drawLegend(result, s) {
  const bar = $('legend-bar');
  const shown = s.view !== 'detections';
  bar.hidden = !shown;
  let min = '', max = '', unit = '';
  if (s.view === 'heatmap' || s.view === 'drawing') {
    [min, max, unit] = [result.drawingMin, result.drawingMax, 'drawing value (rectangle weights summed)'];
  } else if (s.view === 'work') {
    let most = 0n;
    for (const v of result.work ?? []) if (v > most) most = v;
    [min, max, unit] = [0, most, 'weak classifiers evaluated over the pixel'];
  } else if (s.view === 'stages') {
    [min, max, unit] = [0, result.stageCount, 'stages passed (smallest window size)'];
  } else {
    unit = `${result.detections?.length ?? 0} detections outlined`;
  }
  $('legend-min').textContent = String(min);
  $('legend-max').textContent = String(max);
  $('legend-unit').textContent = unit;
  if (shown) drawLegendBar(s.colormap);
}

const legendTables = new Map();
async function drawLegendBar(colormap) {
  if (!legendTables.has(colormap)) legendTables.set(colormap, await app.ls.colormapTable(colormap));
  const table = legendTables.get(colormap);
  const context = $('legend-bar').getContext('2d');
  const image = context.createImageData(256, 1);
  for (let j = 0; j < 256; ++j) {
    image.data.set([table[3 * j], table[3 * j + 1], table[3 * j + 2], 255], 4 * j);
  }
  for (let y = 0; y < 12; ++y) context.putImageData(image, 0, y);
}

// --- The windows under the pointer -----------------------------------------------------------

// Rounds to the nearest integer, ties to even (lrintf's default rounding).
function roundEven(v) {
  const r = Math.round(v);
  return Math.abs(v % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

// The cells of one direction covering frame pixel i. Default mode: cell k covers the frame pixels
// folding back (trunc(i / scale), held below the resampled length) into k .. k + model - 1.
// Detector mode: cell k is the window at k * step of the resized image, frame pixels
// round(k * step * scale) on for `window`.
function coveringCells(i, pass, across, mode, info) {
  const cells = across ? pass.columns : pass.rows;
  if (cells === 0) return [];
  if (mode !== 'detector') {
    const resampled = across ? pass.resampledWidth : pass.resampledHeight;
    const model = resampled - cells;
    const r = Math.min(Math.trunc(i / pass.scale), resampled - 1);
    const list = [];
    for (let k = Math.max(0, r - model + 1); k <= Math.min(cells - 1, r); ++k) list.push(k);
    return list;
  }
  const step = pass.scale < 2 ? 2 : 1;
  const scale = Math.fround(pass.scale);
  const window = across ? pass.windowSize : roundEven(Math.fround(info.windowHeight * scale));
  const list = [];
  const guess = Math.floor(i / (step * scale));
  for (let k = Math.max(0, guess - Math.ceil(window / step) - 2); k <= Math.min(cells - 1, guess + 2); ++k) {
    const start = Math.max(0, roundEven(Math.fround(Math.fround(k * step) * scale)));
    if (start <= i && i < start + window) list.push(k);
  }
  return list;
}

// Per window size of the last result (or only pass `only`), the windows covering frame pixel
// (x, y): how many, their mean and most stages passed, how many were accepted. Needs the windows
// view; null without it.
function windowsAt(x, y, only) {
  const result = app.lastResult;
  if (!result || !result.passes.some((p) => p.stages)) return null;
  const mode = window.lumiscope.lastSettings.mode;
  const info = app.cascade.info;
  const rows = [];
  result.passes.forEach((pass, index) => {
    if (!pass.stages || (only !== undefined && index !== only)) return;
    const xs = coveringCells(x, pass, true, mode, info);
    const ys = coveringCells(y, pass, false, mode, info);
    let windows = 0, most = 0, accepted = 0, sum = 0;
    for (const cy of ys) {
      for (const cx of xs) {
        const reached = pass.stages[cy * pass.columns + cx];
        if (reached === WINDOW_SKIPPED) continue;
        ++windows;
        sum += reached;
        most = Math.max(most, reached);
        if (reached === result.stageCount) ++accepted;
      }
    }
    if (windows > 0) rows.push({ windowSize: pass.windowSize, windows, meanStages: sum / windows, most, accepted });
  });
  return rows;
}
window.lumiscope.windowsAt = windowsAt;

function describePixel(x, y) {
  const box = $('hover');
  if (!app.lastResult) return;
  const rows = windowsAt(x, y);
  if (!rows) {
    box.innerHTML = '<p class="hint">Pause (or use a still image) to see the windows under the pointer.</p>';
    return;
  }
  const head = `<p class="small">pixel (${x}, ${y}) of a cascade of ${app.lastResult.stageCount} stages</p>`;
  if (rows.length === 0) {
    box.innerHTML = `${head}<p class="hint">no window covers it</p>`;
    return;
  }
  const cells = (r) => [r.windowSize, r.windows, r.meanStages.toFixed(1), r.most, r.accepted];
  box.innerHTML = `${head}<table><tr><th>window size</th><th>windows</th><th>mean stages</th>` +
    `<th>most</th><th>accepted</th></tr>${rows.map((r) => `<tr>${cells(r).map((v) => `<td>${v}</td>`).join('')}</tr>`).join('')}</table>`;
}

viewCanvas.addEventListener('mousemove', (event) => {
  const rect = viewCanvas.getBoundingClientRect();
  const x = Math.floor(((event.clientX - rect.left) / rect.width) * viewCanvas.width);
  const y = Math.floor(((event.clientY - rect.top) / rect.height) * viewCanvas.height);
  if (x >= 0 && y >= 0 && x < viewCanvas.width && y < viewCanvas.height) describePixel(x, y);
});

// --- Cascades --------------------------------------------------------------------------------

async function loadCascade(name, bytes) {
  const cascade = await app.ls.loadCascade(bytes);
  const old = app.cascades.get(name);
  app.cascades.set(name, cascade);
  if (old) await old.free();
  return cascade;
}

async function selectCascade(name) {
  let cascade = app.cascades.get(name);
  if (!cascade) {
    if (!BUNDLED_CASCADES[name]) throw new Error(`no cascade ${name}`);
    const response = await fetch(BUNDLED_CASCADES[name]);
    if (!response.ok) throw new Error(`cannot load ${BUNDLED_CASCADES[name]}`);
    cascade = await loadCascade(name, await response.arrayBuffer());
  }
  app.cascade = cascade;
  $('cascade').value = name;
  const info = cascade.info;
  $('cascade-info').textContent =
    `${info.stageCount} stages, ${info.weakCount} weak classifiers, ${info.windowWidth} x ${info.windowHeight} window`;
  $('end-stage').max = String(info.stageCount);
  $('first-stage').max = String(info.stageCount);
}

async function addCascadeFile(file) {
  const name = file.name;
  await loadCascade(name, await file.arrayBuffer());
  if (![...$('cascade').options].some((o) => o.value === name)) {
    $('cascade').add(new Option(name, name));
  }
  await selectCascade(name);
}

// --- Files, drops, buttons -------------------------------------------------------------------

async function openFile(file) {
  try {
    if (file.name.toLowerCase().endsWith('.xml') || file.type.includes('xml')) {
      await addCascadeFile(file);
      writeUrl();
      rescan();
    } else if (file.type.startsWith('video/')) {
      await useVideoFile(file);
    } else {
      await useStill(file, file.name);
    }
  } catch (error) {
    showError(error);
  }
}

function guarded(work) {
  return (...args) => Promise.resolve().then(() => work(...args)).catch(showError);
}

function wireControls() {
  $('factor').addEventListener('input', () => { $('factor-value').textContent = $('factor').value; rescan(); });
  $('overlay').addEventListener('input', () => { $('overlay-value').textContent = $('overlay').value; rescan(); });
  for (const id of ['mode', 'view-select', 'colormap', 'first-stage', 'end-stage']) {
    $(id).addEventListener('change', rescan);
  }
  $('beside').addEventListener('change', () => {
    $('pictures').className = $('beside').checked ? 'beside' : 'over';
    writeUrl();
  });
  $('cascade').addEventListener('change', guarded(async () => {
    await selectCascade($('cascade').value);
    rescan();
  }));
  $('use-camera').addEventListener('click', guarded(useCamera));
  $('use-photo').addEventListener('click', guarded(usePhoto));
  $('file').addEventListener('change', () => { const f = $('file').files[0]; if (f) openFile(f); });
  $('pause').addEventListener('click', () => setPaused(!app.paused));
  $('step').addEventListener('click', guarded(step));
  $('save').addEventListener('click', () => {
    viewCanvas.toBlob((blob) => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = `lumiscope-${settings().view}.png`;
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 1000);
    }, 'image/png');
  });
  document.addEventListener('dragover', (event) => { event.preventDefault(); document.body.classList.add('dragging'); });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    for (const file of event.dataTransfer.files) openFile(file);
  });
}

async function main() {
  const wanted = readUrl();
  $('factor-value').textContent = $('factor').value;
  $('overlay-value').textContent = $('overlay').value;
  $('pictures').className = $('beside').checked ? 'beside' : 'over';
  wireControls();
  try {
    app.ls = await createLumiscopeWorker({ threads: 'auto', workerUrl: 'lumiscope/worker.js' });
    window.lumiscope.threaded = app.ls.threaded;
    window.lumiscope.maxThreads = app.ls.maxThreads;
    $('module').textContent = app.ls.threaded
      ? `threaded module, ${app.ls.maxThreads} threads (cross-origin isolated)`
      : 'one-thread module (this page is not cross-origin isolated)';
    if (BUNDLED_CASCADES[wanted.cascade]) {
      await selectCascade(wanted.cascade);
    } else {
      // A cascade by its address: loaded and listed under it.
      const response = await fetch(wanted.cascade);
      if (!response.ok) throw new Error(`cannot load ${wanted.cascade}`);
      await addCascadeFile({ name: wanted.cascade, arrayBuffer: () => response.arrayBuffer() });
    }
    writeUrl();
    setState('ready');
    status(`lumiscope ${app.ls.version}`);
    if (wanted.image === 'camera') {
      try {
        await useCamera();
      } catch (error) {
        status(`no camera (${error.message}): the bundled photo instead`);
        await usePhoto();
      }
    } else if (wanted.image === 'photo' || wanted.image === '') {
      await usePhoto();
    } else {
      const response = await fetch(wanted.image);
      if (!response.ok) throw new Error(`cannot load ${wanted.image}`);
      await useStill(await response.blob(), wanted.image);
    }
  } catch (error) {
    showError(error);
  }
}

main();
