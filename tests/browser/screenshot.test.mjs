// The screenshot of the example page in doc/ and the README, made afresh:
// written to VARNOK_SCREENSHOT_OUT (an artifact of the run), then held
// against doc/html-page.png. A material difference fails, so the picture
// cannot go stale silently: a different size, or more than 2% of its
// 8x8-pixel blocks changed on average by more than 24 levels (which glyph
// edges of another font version stay under, and a moved or new part does
// not). With VARNOK_UPDATE_SCREENSHOT=1 the new one replaces doc/html-page.png.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { SOURCE, launch, openPage, workDir, writePage } from './lib.mjs';

const COMMITTED = path.join(SOURCE, 'doc', 'html-page.png');
const OUT = process.env.VARNOK_SCREENSHOT_OUT || path.join(workDir, 'html-page.png');
const BLOCK = 8;
const LEVELS = 24;
const SHARE = 0.02;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => browser && browser.close());

// The example page at a fixed size, with the e-mail's row open.
async function shoot() {
  const written = writePage('examples/capture.txt', 'shot.html', [], { cwd: SOURCE });
  const { page, problems } = await openPage(browser, written.url, { width: 1200, height: 1100 });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.click('#varnok-list .row[data-line="7"]');
  const png = await page.screenshot({ fullPage: true, type: 'png' });
  assert.deepEqual(problems, []);
  await page.close();
  return Buffer.from(png);
}

// The share of blocks whose mean differs by more than LEVELS, drawn in a
// blank page's canvas; null when the sizes differ.
async function difference(a, b) {
  const page = await browser.newPage();
  const result = await page.evaluate(async (one, two, block, levels) => {
    const load = (b64) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = reject;
      img.src = 'data:image/png;base64,' + b64;
    });
    const [x, y] = await Promise.all([load(one), load(two)]);
    if (x.width !== y.width || x.height !== y.height) return { sizes: [x.width, x.height, y.width, y.height] };
    const pixels = (img) => {
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const p = pixels(x);
    const q = pixels(y);
    let blocks = 0;
    let changed = 0;
    for (let by = 0; by < x.height; by += block) {
      for (let bx = 0; bx < x.width; bx += block) {
        let diff = 0;
        let n = 0;
        for (let yy = by; yy < Math.min(by + block, x.height); yy++) {
          for (let xx = bx; xx < Math.min(bx + block, x.width); xx++) {
            const k = 4 * (yy * x.width + xx);
            diff += (p[k] - q[k]) + (p[k + 1] - q[k + 1]) + (p[k + 2] - q[k + 2]);
            n += 3;
          }
        }
        blocks++;
        if (Math.abs(diff / n) > levels) changed++;
      }
    }
    return { share: changed / blocks };
  }, a.toString('base64'), b.toString('base64'), BLOCK, LEVELS);
  await page.close();
  return result;
}

test('the screenshot of the example page in doc/ is the page as it is', async () => {
  const png = await shoot();
  fs.mkdirSync(path.dirname(OUT), { recursive: true });
  fs.writeFileSync(OUT, png);
  console.log(`# screenshot written to ${OUT}`);
  if (process.env.VARNOK_UPDATE_SCREENSHOT === '1') {
    fs.writeFileSync(COMMITTED, png);
    console.log(`# ${COMMITTED} replaced`);
    return;
  }
  assert.ok(fs.existsSync(COMMITTED), `${COMMITTED} is missing: run the browser tests with VARNOK_UPDATE_SCREENSHOT=1`);
  const d = await difference(png, fs.readFileSync(COMMITTED));
  const advice = `doc/html-page.png is stale: look at ${OUT}, then run the browser tests with VARNOK_UPDATE_SCREENSHOT=1`;
  assert.ok(!d.sizes, `sizes differ (${d.sizes}): ${advice}`);
  console.log(`# ${(100 * d.share).toFixed(2)}% of the blocks differ`);
  assert.ok(d.share <= SHARE, `${(100 * d.share).toFixed(1)}% of the blocks differ: ${advice}`);
});
