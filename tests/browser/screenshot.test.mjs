// The screenshots of the example page in doc/ (the README shows the
// desktop's and the phone's), at a desktop's width and a phone's, in the
// light and the dark theme, made afresh: written beside
// VARNOK_SCREENSHOT_OUT (an artifact of the run), then each held against
// its committed one. A material difference fails, so the picture
// cannot go stale silently: a different size, or more than 2% of its
// 8x8-pixel blocks changed on average by more than 24 levels (which glyph
// edges of another font version stay under, and a moved or new part does
// not). With VARNOK_UPDATE_SCREENSHOT=1 the new ones replace those in doc/.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { SOURCE, launch, settled, workDir, writePage } from './lib.mjs';

const OUT_DIR = path.dirname(process.env.VARNOK_SCREENSHOT_OUT || path.join(workDir, 'html-page.png'));
const SHOTS = [
  { name: 'html-page', width: 1200, height: 1100, theme: 'light' },
  { name: 'html-page-dark', width: 1200, height: 1100, theme: 'dark' },
  { name: 'html-page-phone', width: 400, height: 800, theme: 'light' },
  { name: 'html-page-phone-dark', width: 400, height: 800, theme: 'dark' },
];
const BLOCK = 8;
const LEVELS = 24;
const SHARE = 0.02;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => browser && browser.close());

// The example page at a fixed size and theme, with the e-mail's row open.
async function shoot(shot) {
  const written = writePage('examples/capture.txt', 'shot.html', [], { cwd: SOURCE });
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.setViewport({ width: shot.width, height: shot.height });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: shot.theme }]);
  await page.goto(written.url, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  await settled(page);
  await page.click('#varnok-list .row[data-line="7"]');
  await settled(page);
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

for (const shot of SHOTS) {
  test(`the screenshot doc/${shot.name}.png is the page as it is`, async () => {
    const png = await shoot(shot);
    const out = path.join(OUT_DIR, `${shot.name}.png`);
    const committed = path.join(SOURCE, 'doc', `${shot.name}.png`);
    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(out, png);
    console.log(`# screenshot written to ${out}`);
    if (process.env.VARNOK_UPDATE_SCREENSHOT === '1') {
      fs.writeFileSync(committed, png);
      console.log(`# ${committed} replaced`);
      return;
    }
    assert.ok(fs.existsSync(committed), `${committed} is missing: run the browser tests with VARNOK_UPDATE_SCREENSHOT=1`);
    const d = await difference(png, fs.readFileSync(committed));
    const advice = `doc/${shot.name}.png is stale: look at ${out}, then run the browser tests with VARNOK_UPDATE_SCREENSHOT=1`;
    assert.ok(!d.sizes, `sizes differ (${d.sizes}): ${advice}`);
    console.log(`# ${(100 * d.share).toFixed(2)}% of the blocks differ`);
    assert.ok(d.share <= SHARE, `${(100 * d.share).toFixed(1)}% of the blocks differ: ${advice}`);
  });
}
