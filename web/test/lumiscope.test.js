// The WebAssembly modules through the JavaScript API, each test once with the one-thread module
// and once with the threaded one: the golden heatmaps, the native library's answers, refusals in
// its words, frames in every layout, and cancellation.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { createLumiscope } from '../index.js';
import {
  cascadeBytes, goldenCases, goldenDir, nativeRefusal, nativeScan, readPng,
} from './support.js';

const equalBytes = (got, expected, what) =>
  assert.ok(Buffer.from(got.buffer, got.byteOffset, got.byteLength)
    .equals(Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength)),
  `${what}: bytes differ`);

const chelsea = () => readPng(join(goldenDir, 'chelsea-100x37.png'));

// A cascade file with each rectangle's weight and each node's threshold `scale` times the file's.
const scaledCascade = (bytes, scale) => Buffer.from(bytes.toString('latin1')
  .replace(/<rects>[\s\S]*?<\/rects>/g, (rects) => rects.replace(
    /<_>\s*(\S+ \S+ \S+ \S+) (\S+)<\/_>/g,
    (_, box, weight) => `<_>${box} ${Number.parseFloat(weight) * scale}.</_>`))
  .replace(/<internalNodes>\s*(\S+ \S+ \S+) (\S+)<\/internalNodes>/g,
    (_, node, threshold) => `<internalNodes>${node} ${Number.parseFloat(threshold) * scale}</internalNodes>`),
'latin1');

for (const threads of [1, 4]) {
  describe(threads === 1 ? 'one-thread module' : `threaded module (${threads} threads)`, () => {
    let ls;
    const cascades = new Map();
    const cascade = (name) => {
      if (!cascades.has(name)) cascades.set(name, ls.loadCascade(cascadeBytes(name)));
      return cascades.get(name);
    };
    before(async () => {
      ls = await createLumiscope({ threads });
    });
    after(() => {
      for (const c of cascades.values()) c.free();
    });

    it('is the module asked for', () => {
      assert.equal(ls.threaded, threads > 1);
      assert.equal(ls.maxThreads, threads);
      assert.match(ls.version, /^\d+\.\d+\.\d+$/);
    });

    it('gives the colour maps\' tables', () => {
      const binary = ls.colormapTable('binary');
      assert.equal(binary.length, 768);
      for (let j = 0; j < 256; ++j) assert.deepEqual([...binary.subarray(3 * j, 3 * j + 3)], [j, j, j]);
      assert.notDeepEqual(ls.colormapTable('plasma'), ls.colormapTable('viridis'));
      assert.throws(() => ls.colormapTable('jet'), RangeError);
    });

    it('gives the golden heatmaps byte for byte', () => {
      const cases = goldenCases();
      assert.equal(cases.length, 4);
      for (const c of cases) {
        const frame = readPng(join(goldenDir, c.frame));
        const expected = readPng(join(goldenDir, c.heatmap));
        const result = cascade(c.cascade).scan(
          { width: frame.width, height: frame.height, data: frame.rgb },
          { minFaceFactor: c.min_face_factor });
        assert.equal(result.width, expected.width);
        assert.equal(result.height, expected.height);
        equalBytes(result.heatmapRgb, expected.rgb, c.heatmap);
        // The ImageData form holds the same colours, opaque.
        const { data } = result.heatmap;
        assert.equal(data.length, expected.width * expected.height * 4);
        for (let i = 0, j = 0; i < data.length; i += 4, j += 3) {
          if (data[i] !== expected.rgb[j] || data[i + 1] !== expected.rgb[j + 1] ||
              data[i + 2] !== expected.rgb[j + 2] || data[i + 3] !== 255) {
            assert.fail(`${c.heatmap}: ImageData pixel ${i / 4} differs`);
          }
        }
      }
    });

    // The native build's answers for the same frames: every view of both modes.
    const nativeCases = [
      { mode: 'detector', frame: 'astronaut-320x240.png', cascade: 'haarcascade_frontalface_alt2.xml', factor: 4 },
      { mode: 'detector', frame: 'coffee-160x120.png', cascade: 'haarcascade_eye.xml', factor: 3 },
      { mode: 'specified', frame: 'astronaut-320x240.png', cascade: 'haarcascade_frontalface_alt2.xml', factor: 4 },
    ];
    for (const c of nativeCases) {
      it(`scans ${c.frame} in ${c.mode} mode as the native library does`, () => {
        const frame = readPng(join(goldenDir, c.frame));
        const native = nativeScan(cascadeBytes(c.cascade), frame, c.mode, c.factor, 1);
        const result = cascade(c.cascade).scan(
          { width: frame.width, height: frame.height, data: frame.rgb, layout: 'rgb' },
          { mode: c.mode, minFaceFactor: c.factor, views: ['heatmap', 'levels', 'drawing', 'detections'] });
        equalBytes(result.heatmapRgb, native.heatmapRgb, 'heatmap');
        equalBytes(result.levels, native.levels, 'levels');
        equalBytes(result.drawing, native.drawing, 'drawing');
        assert.deepEqual(
          [result.accepted, result.rejected, result.drawingMin, result.drawingMax, result.passes.length],
          [native.accepted, native.rejected, native.drawingMin, native.drawingMax, native.passes]);
        assert.deepEqual(result.detections, native.detections);
        if (c.mode === 'detector' && c.cascade.includes('frontalface')) {
          assert.ok(result.detections.length > 0, 'the astronaut has a face');
        }
      });
    }

    // Every view of the default mode against the native build's, through the window kernels'
    // paths: OpenCV's cascades as they are (exact corner sums, runs by shape and corner count,
    // groups cut at a pass's last column, halves), and with their rectangle weights and node
    // thresholds `scale` times the file's, which puts the weak classifiers of larger rectangles
    // beyond the exact 32-bit form: the float64 formula beside exact ones in a stage.
    const viewCases = [
      { frame: 'astronaut-320x240.png', cascade: 'haarcascade_frontalface_alt2.xml', factor: 6 },
      { frame: 'coffee-160x120.png', cascade: 'haarcascade_fullbody.xml', factor: 4 },
      { frame: 'coffee-160x120.png', cascade: 'haarcascade_smile.xml', factor: 2 },
      { frame: 'astronaut-320x240.png', cascade: 'haarcascade_frontalcatface_extended.xml', factor: 4 },
      { frame: 'astronaut-320x240.png', cascade: 'haarcascade_frontalface_default.xml', factor: 8, scale: 10000 },
      { frame: 'coffee-160x120.png', cascade: 'haarcascade_frontalface_default.xml', factor: 2, scale: 10000 },
      { frame: 'astronaut-320x240.png', cascade: 'haarcascade_russian_plate_number.xml', factor: 2, scale: 10000 },
    ];
    for (const c of viewCases) {
      const name = `${c.cascade}${c.scale ? ` with weights x ${c.scale}` : ''}`;
      it(`gives every view of ${name} on ${c.frame} at factor ${c.factor} as the native library`, () => {
        const frame = readPng(join(goldenDir, c.frame));
        const bytes = c.scale ? scaledCascade(cascadeBytes(c.cascade), c.scale) : cascadeBytes(c.cascade);
        const native = nativeScan(bytes, frame, 'specified', c.factor, threads, true);
        const scanned = ls.loadCascade(bytes);
        try {
          const result = scanned.scan(
            { width: frame.width, height: frame.height, data: frame.rgb, layout: 'rgb' },
            { minFaceFactor: c.factor, views: 'all' });
          equalBytes(result.heatmapRgb, native.heatmapRgb, 'heatmap');
          equalBytes(result.levels, native.levels, 'levels');
          equalBytes(result.drawing, native.drawing, 'drawing');
          equalBytes(result.work, native.work, 'work');
          equalBytes(result.stages, native.stages, 'stages');
          // Passes without windows have no arrays.
          const windows = Buffer.concat(result.passes.filter((p) => p.columns * p.rows > 0).flatMap((p) => [
            Buffer.from(p.stages.buffer, p.stages.byteOffset, p.stages.byteLength),
            Buffer.from(p.scores.buffer, p.scores.byteOffset, p.scores.byteLength)]));
          assert.ok(windows.equals(native.windows), 'windows (stages and scores): bytes differ');
          assert.deepEqual(
            [result.accepted, result.rejected, result.drawingMin, result.drawingMax, result.passes.length],
            [native.accepted, native.rejected, native.drawingMin, native.drawingMax, native.passes]);
          // The windows end at different stages, so that the groups have lanes that stop early.
          const ends = new Set(result.passes.flatMap((p) => [...(p.stages ?? [])]));
          assert.ok(ends.size > 2, `windows end at ${[...ends]} stages`);
        } finally {
          scanned.free();
        }
      });
    }

    it('refuses a cascade with the library\'s own message', () => {
      const alt2 = cascadeBytes('haarcascade_frontalface_alt2.xml').toString('latin1');
      const eye = cascadeBytes('haarcascade_eye.xml').toString('latin1');
      const refused = [
        '<opencv_storage><cascade>',
        '',
        alt2.slice(0, alt2.length / 2),
        alt2.replace('<maxWeakCount>', '<maxWeakCount>x'),
        eye.replace('0 8 20 12 -1.', '0 8 21 12 -1.'),
        cascadeBytes('../lbpcascades/lbpcascade_frontalface.xml').toString('latin1'),
      ];
      for (const text of refused) {
        const message = nativeRefusal(Buffer.from(text, 'latin1'));
        assert.ok(message, `the native library refuses ${JSON.stringify(text.slice(0, 40))}`);
        assert.throws(() => ls.loadCascade(Buffer.from(text, 'latin1')), (error) => {
          assert.ok(error instanceof Error);
          assert.equal(error.message, message);
          return true;
        });
      }
      // Refusals leave the module working.
      assert.equal(cascade('haarcascade_eye.xml').info.stageCount, 24);
    });

    it('refuses in detector mode what OpenCV\'s reading refuses, as the native library does', () => {
      // Numbers out of double's range load (the default mode reads them as infinities or 0) and
      // are refused by detector mode's reading; one just inside it is read.
      const alt2 = cascadeBytes('haarcascade_frontalface_alt2.xml').toString('latin1');
      const threshold = /<stageThreshold>[^<]*<\/stageThreshold>/;
      const frame = readPng(join(goldenDir, 'coffee-160x120.png'));
      const image = { width: frame.width, height: frame.height, data: frame.rgb };
      for (const number of ['1e400', '-1e400', '1e-400', '4.9e-324']) {
        const text = Buffer.from(alt2.replace(threshold, `<stageThreshold>${number}</stageThreshold>`), 'latin1');
        const native = nativeScan(text, frame, 'detector', 3, 1);
        const c = ls.loadCascade(text);
        try {
          if (native.error) {
            assert.throws(() => c.scan(image, { mode: 'detector', minFaceFactor: 3 }),
              (error) => error.message === native.error && error.code === 'cascade cannot be scanned',
              number);
          } else {
            const result = c.scan(image, { mode: 'detector', minFaceFactor: 3, views: ['heatmap'] });
            equalBytes(result.heatmapRgb, native.heatmapRgb, number);
          }
        } finally {
          c.free();
        }
      }
    });

    it('reads every pixel layout and a stride as the same frame', () => {
      const frame = chelsea();
      const { width, height, rgb } = frame;
      const c = cascade('haarcascade_frontalface_alt2.xml');
      const expected = c.scan({ width, height, data: rgb }, { minFaceFactor: 6 }).heatmapRgb;
      const pixels = width * height;
      const layouts = {
        rgba: (i, p) => [p[0], p[1], p[2], 7],
        bgr: (i, p) => [p[2], p[1], p[0]],
        bgra: (i, p) => [p[2], p[1], p[0], 200],
      };
      for (const [layout, pixel] of Object.entries(layouts)) {
        const size = layout.length;
        const stride = width * size + 5;  // rows with gaps
        const data = new Uint8Array(stride * height);
        for (let i = 0; i < pixels; ++i) {
          const y = Math.floor(i / width), x = i % width;
          data.set(pixel(i, rgb.subarray(3 * i, 3 * i + 3)), y * stride + x * size);
        }
        const result = c.scan({ width, height, data, layout, stride }, { minFaceFactor: 6 });
        equalBytes(result.heatmapRgb, expected, layout);
      }
      // An ImageData's RGBA without a layout.
      const rgbaData = new Uint8ClampedArray(pixels * 4);
      for (let i = 0; i < pixels; ++i) rgbaData.set([...rgb.subarray(3 * i, 3 * i + 3), 255], 4 * i);
      equalBytes(c.scan({ width, height, data: rgbaData }, { minFaceFactor: 6 }).heatmapRgb,
        expected, 'ImageData');
    });

    it('draws the picture asked for and copies out only the views asked for', () => {
      const { width, height, rgb } = chelsea();
      const c = cascade('haarcascade_frontalface_alt2.xml');
      const image = { width, height, data: rgb };
      const plain = c.scan(image, { minFaceFactor: 6, render: { view: 'heatmap' } });
      // The picture computed the levels; the caller asked for the heatmap alone.
      assert.equal(plain.levels, undefined);
      equalBytes(plain.picture.data, plain.heatmap.data, 'heatmap picture in the scan\'s colours');
      // Drawn in other colours than the scan's: plasma's picture of a viridis scan.
      const viridis = c.scan(image, {
        minFaceFactor: 6, colormap: 'viridis', render: { view: 'heatmap', colormap: 'plasma' },
      });
      assert.notDeepEqual(viridis.heatmapRgb, plain.heatmapRgb);
      equalBytes(viridis.picture.data, plain.heatmap.data, 'plasma picture of a viridis scan');
      // The levels in grey, with the levels asked for.
      const levels = c.scan(image, {
        minFaceFactor: 6, views: ['heatmap', 'levels'], render: { view: 'levels' },
      });
      assert.equal(levels.levels.length, width * height);
      for (let i = 0; i < width * height; ++i) {
        const p = levels.picture.data.subarray(4 * i, 4 * i + 4);
        if (p[0] !== levels.levels[i] || p[1] !== levels.levels[i] || p[2] !== levels.levels[i] ||
            p[3] !== 255) {
          assert.fail(`levels picture pixel ${i}`);
        }
      }
      // Half over the frame: neither the heatmap nor the frame.
      const over = c.scan(image, { minFaceFactor: 6, render: { view: 'heatmap', overlay: 0.5 } });
      assert.notDeepEqual(over.picture.data, plain.heatmap.data);
    });

    it('refuses frames and options it cannot scan', () => {
      const { width, height, rgb } = chelsea();
      const c = cascade('haarcascade_frontalface_alt2.xml');
      assert.throws(() => c.scan({ width, height, data: rgb.subarray(1), layout: 'rgb' }), RangeError);
      assert.throws(() => c.scan({ width, height, data: rgb }, { views: ['heatmap', 'nothing'] }), RangeError);
      assert.throws(() => c.scan({ width, height, data: rgb }, { mode: 'fast' }), RangeError);
      // The library's own checks: its message and status name.
      assert.throws(() => c.scan({ width, height, data: rgb }, { windowSizes: [30, 10] }),
        (error) => error.code === 'bad argument' && error.message.length > 0);
    });

    it('cancels a scan through its signal, and scans again afterwards', () => {
      const frame = readPng(join(goldenDir, 'astronaut-320x240.png'));
      const image = { width: frame.width, height: frame.height, data: frame.rgb };
      const c = cascade('haarcascade_smile.xml');
      const controller = new AbortController();
      let calls = 0;
      assert.throws(() => c.scan(image, {
        minFaceFactor: 4,
        signal: controller.signal,
        onProgress: () => {
          ++calls;
          controller.abort();
        },
      }), { name: 'AbortError' });
      assert.equal(calls, 1);

      // A signal aborted before the call: nothing is scanned.
      calls = 0;
      const reason = new Error('no longer wanted');
      assert.throws(() => c.scan(image, {
        signal: AbortSignal.abort(reason), onProgress: () => ++calls,
      }), reason);
      assert.equal(calls, 0);

      // Progress runs up to the total, and the cascade still gives the golden heatmap.
      const reports = [];
      const result = c.scan(image, {
        minFaceFactor: 4, signal: new AbortController().signal,
        onProgress: (done, total) => reports.push([done, total]),
      });
      assert.ok(reports.length > 1);
      for (let i = 1; i < reports.length; ++i) assert.ok(reports[i][0] > reports[i - 1][0]);
      const [done, total] = reports[reports.length - 1];
      assert.equal(done, total);
      const golden = readPng(join(goldenDir, 'astronaut-320x240.smile.mff4.heatmap.png'));
      equalBytes(result.heatmapRgb, golden.rgb, 'after cancellation');
    });

    it('does not scan with a freed cascade', () => {
      const c = ls.loadCascade(cascadeBytes('haarcascade_eye.xml'));
      c.free();
      c.free();
      const { width, height, rgb } = chelsea();
      assert.throws(() => c.scan({ width, height, data: rgb }), /freed/);
    });
  });
}
