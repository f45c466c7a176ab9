// scripts/serve-web: the isolation headers (or none with --no-isolation), the MIME types the
// browser insists on.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { serve } from './browser.js';

const headersOf = async (url) => {
  const response = await fetch(url);
  await response.arrayBuffer();
  return {
    status: response.status,
    type: response.headers.get('content-type'),
    coop: response.headers.get('cross-origin-opener-policy'),
    coep: response.headers.get('cross-origin-embedder-policy'),
  };
};

describe('scripts/serve-web', () => {
  for (const isolation of [true, false]) {
    it(`serves the site ${isolation ? 'cross-origin isolated' : 'without the isolation headers'}`, async () => {
      const server = await serve({ isolation });
      try {
        assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
        const isolated = isolation ? ['same-origin', 'require-corp'] : [null, null];
        const files = [
          ['index.html', /^text\/html/],
          ['app.js', /^text\/javascript$/],
          ['lumiscope/dist/lumiscope-core.wasm', /^application\/wasm$/],
          ['lumiscope/dist/lumiscope-core-threads.worker.js', /^text\/javascript$/],
          ['data/haarcascade_eye.xml', /xml/],
        ];
        for (const [path, type] of files) {
          const got = await headersOf(server.url + path);
          assert.equal(got.status, 200, path);
          assert.match(got.type, type, path);
          assert.deepEqual([got.coop, got.coep], isolated, path);
        }
      } finally {
        await server.close();
      }
    });
  }
});
