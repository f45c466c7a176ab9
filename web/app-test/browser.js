// What the web app's browser tests share: scripts/serve-web started on a free port, Debian's
// headless Chromium driven by puppeteer-core, and a page of the app opened and waited for.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import puppeteer from 'puppeteer-core';

import { readPng, repository } from '../test/support.js';

const BROWSERS = [
  process.env.LUMISCOPE_CHROMIUM,
  '/usr/bin/chromium-headless-shell',
  '/usr/lib/chromium/chromium-headless-shell',
  '/usr/bin/chromium',
].filter(Boolean);

export function browserPath() {
  const found = BROWSERS.find((path) => existsSync(path));
  if (!found) throw new Error('no Chromium: run scripts/setup web (chromium-headless-shell)');
  return found;
}

// scripts/serve-web on a free port; resolves with { url, close }.
export function serve({ isolation = true } = {}) {
  const args = [join(repository, 'scripts', 'serve-web'), '0'];
  if (!isolation) args.push('--no-isolation');
  const child = spawn('python3', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    child.once('exit', (code) => reject(new Error(`serve-web ended (${code}) before it listened`)));
    lines.once('line', (url) => {
      resolve({
        url,
        close: () => new Promise((done) => {
          if (child.exitCode !== null) return done();
          child.once('exit', done);
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

export async function launch() {
  return puppeteer.launch({
    executablePath: browserPath(),
    headless: 'shell',
    args: [
      // The tests run as root in a container, where Chromium's sandbox cannot start: without
      // --no-sandbox it exits at once. Only the app's own pages on 127.0.0.1 are opened.
      '--no-sandbox',
      // A camera that shows Chromium's own moving test picture, granted without a prompt.
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      // WebAssembly threads need no flag; a machine without a GPU draws canvases in software.
      '--disable-gpu',
    ],
    // Not --virtual-time-budget: under it performance.now() reads 0, and the app's times with it.
  });
}

// Bytes as base64 inside the page (a page hands strings back more cheaply than arrays).
export async function installHelpers(page) {
  await page.evaluateOnNewDocument(() => {
    window.base64Of = (bytes) => {
      const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      let text = '';
      for (let i = 0; i < view.length; i += 32768) {
        text += String.fromCharCode.apply(null, view.subarray(i, i + 32768));
      }
      return btoa(text);
    };
  });
}

// The last result's heatmap (RGB bytes) the app keeps for automation.
export async function lastHeatmap(page) {
  return new Uint8Array(Buffer.from(
    await page.evaluate(() => base64Of(window.lumiscope.lastHeatmap)), 'base64'));
}

// Opens the app with these URL parameters and waits for its state to be one of `states`.
export async function openApp(browser, url, query, states = ['done']) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await installHelpers(page);
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(`${url}index.html?${new URLSearchParams(query)}`);
  await waitForState(page, states);
  page.lumiscopeErrors = errors;
  return page;
}

export async function waitForState(page, states = ['done'], timeout = 60000) {
  await page.waitForFunction(
    (wanted) => wanted.includes(document.body.dataset.state) && !window.lumiscope?.busy,
    { timeout, polling: 50 }, states);
  return page.evaluate(() => document.body.dataset.state);
}

// The native command-line tool's picture of an RGB frame: `lumiscope FRAME -o OUT.png` with
// these arguments (--view, --colormap, --overlay, --stages, --mode, --min-face-factor, --cascade).
const nativeBuild = process.env.LUMISCOPE_NATIVE_BUILD ?? join(repository, 'build');
export function nativePicture(frame, args) {
  const dir = mkdtempSync(join(tmpdir(), 'lumiscope-app-'));
  try {
    const ppm = join(dir, 'frame.ppm');
    writeFileSync(ppm, Buffer.concat([
      Buffer.from(`P6 ${frame.width} ${frame.height} 255\n`, 'latin1'),
      Buffer.from(frame.rgb),
    ]));
    const out = join(dir, 'picture.png');
    execFileSync(join(nativeBuild, 'lumiscope'), [ppm, '-o', out, '--quiet', ...args], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    return readPng(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A canvas of the page as { width, height, rgb } (its pixels are opaque).
export async function canvasRgb(page, id) {
  const { width, height, rgba } = await page.evaluate((canvasId) => {
    const canvas = document.getElementById(canvasId);
    const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return { width: image.width, height: image.height, rgba: base64Of(image.data) };
  }, id);
  const bytes = Buffer.from(rgba, 'base64');
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0, j = 0; i < bytes.length; i += 4, j += 3) {
    rgb[j] = bytes[i];
    rgb[j + 1] = bytes[i + 1];
    rgb[j + 2] = bytes[i + 2];
  }
  return { width, height, rgb };
}
