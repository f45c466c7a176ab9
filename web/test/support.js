// What the tests share: where the repository, the cascades and the native build are, PNG reading,
// PPM writing, and the native host's answers.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

export const repository = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const goldenDir = join(repository, 'tests', 'data', 'golden');
export const cascadeDir = '/usr/share/opencv4/haarcascades';
const nativeBuild = process.env.LUMISCOPE_NATIVE_BUILD ?? join(repository, 'build');
const scanHost = join(nativeBuild, 'tests', 'lumiscope_scan_host');

export function cascadeBytes(name) {
  return readFileSync(join(cascadeDir, name));
}

// An 8-bit RGB or RGBA PNG without interlacing as { width, height, rgb }.
export function readPng(path) {
  const file = readFileSync(path);
  let offset = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || interlace !== 0 || (colour !== 2 && colour !== 6)) {
        throw new Error(`${path}: not an 8-bit RGB(A) PNG without interlacing`);
      }
      channels = colour === 2 ? 3 : 4;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const row = width * channels;
  const pixels = new Uint8Array(row * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (row + 1)];
    const line = raw.subarray(y * (row + 1) + 1, (y + 1) * (row + 1));
    for (let x = 0; x < row; ++x) {
      const a = x >= channels ? pixels[y * row + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * row + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * row + x - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * row + x] = (line[x] + predictor) & 255;
    }
  }
  if (channels === 3) return { width, height, rgb: pixels };
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0, j = 0; i < pixels.length; i += 4, j += 3) rgb.set(pixels.subarray(i, i + 3), j);
  return { width, height, rgb };
}

export function goldenCases() {
  return JSON.parse(readFileSync(join(goldenDir, 'cases.json'), 'utf8'));
}

function withTemporary(work) {
  const dir = mkdtempSync(join(tmpdir(), 'lumiscope-web-'));
  try {
    return work(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The native library's answer to loading these bytes: null when it loads them, else its message.
export function nativeRefusal(bytes) {
  return withTemporary((dir) => {
    const path = join(dir, 'cascade.xml');
    writeFileSync(path, bytes);
    const out = execFileSync(scanHost, ['load', path], { encoding: 'utf8' }).replace(/\n$/, '');
    if (out === 'loaded') return null;
    if (!out.startsWith('refused ')) throw new Error(`scan_host: ${out}`);
    return out.slice('refused '.length);
  });
}

// The native library's heatmap, levels, drawing, counts and detections for an RGB frame and the
// bytes of a cascade file, or { error } with its message when the scan fails. With `all`, also
// its work and stages views and the bytes of every pass's windows view (stages, then scores).
export function nativeScan(cascade, frame, mode, minFaceFactor, threads, all = false) {
  return withTemporary((dir) => {
    const cascadePath = join(dir, 'cascade.xml');
    writeFileSync(cascadePath, cascade);
    const ppm = join(dir, 'frame.ppm');
    writeFileSync(ppm, Buffer.concat([
      Buffer.from(`P6 ${frame.width} ${frame.height} 255\n`, 'latin1'),
      Buffer.from(frame.rgb),
    ]));
    const out = join(dir, 'out');
    const run = spawnSync(scanHost, [
      'scan', cascadePath, ppm, out, mode, String(minFaceFactor), String(threads), ...(all ? ['all'] : []),
    ], { encoding: 'utf8' });
    if (run.status === 4) return { error: run.stderr.replace(/^scan_host: /, '').replace(/\n$/, '') };
    if (run.status !== 0) throw new Error(`scan_host: exit ${run.status}: ${run.stderr}`);
    const lines = run.stdout.trim().split('\n');
    const numbers = (line) => line.split(' ').slice(1).map(Number);
    const [accepted, rejected] = numbers(lines[0]);
    const [drawingMin, drawingMax] = numbers(lines[1]);
    const [passes] = numbers(lines[2]);
    const detections = lines.slice(4).map((line) => {
      const [x, y, width, height, pass, neighbors] = line.split(' ').map(Number);
      return { x, y, width, height, pass, neighbors };
    });
    const drawing = readFileSync(`${out}.drawing`);
    const views = all ? {
      work: readFileSync(`${out}.work`),
      stages: readFileSync(`${out}.stages`),
      windows: readFileSync(`${out}.windows`),
    } : {};
    return {
      ...views,
      accepted, rejected, drawingMin, drawingMax, passes, detections,
      heatmapRgb: new Uint8Array(readFileSync(`${out}.heatmap`)),
      levels: new Uint8Array(readFileSync(`${out}.levels`)),
      drawing: new Int32Array(drawing.buffer, drawing.byteOffset, drawing.byteLength / 4),
    };
  });
}
