// The screenshots of the example page in doc/ (the README shows the
// desktop's and the phone's), at a desktop's width and a phone's, in the
// light and the dark theme, made afresh and held against the committed
// ones (holdScreenshot in lib.mjs).

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { SOURCE, holdScreenshot, launch, settled, writePage } from './lib.mjs';

const SHOTS = [
  { name: 'html-page', width: 1200, height: 1100, theme: 'light' },
  { name: 'html-page-dark', width: 1200, height: 1100, theme: 'dark' },
  { name: 'html-page-phone', width: 400, height: 800, theme: 'light' },
  { name: 'html-page-phone-dark', width: 400, height: 800, theme: 'dark' },
];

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

for (const shot of SHOTS) {
  test(`the screenshot doc/${shot.name}.png is the page as it is`, async () => {
    await holdScreenshot(browser, shot.name, await shoot(shot));
  });
}
