// The --html page's speed in headless Chromium, for bench/page.sh: for
// each size, the time from opening the page to its first rows painted
// (Element Timing), the time until every packet is indexed for the filter,
// then a filter and a sort (from the event to the list drawn
// again), and the frame times of a fling through the list. Prints one
// line per figure and a verdict per target; exits 0 unless the page fails
// to work at all.
//
//   VARNOK=build/varnok VARNOK_GEN_CAPTURE=build/bench/gen_capture node bench/page.mjs 200000 1000000

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, workDir, writePage } from '../tests/browser/lib.mjs';

const GEN = process.env.VARNOK_GEN_CAPTURE;
if (!GEN) throw new Error('VARNOK_GEN_CAPTURE must name bench/gen_capture');
const sizes = process.argv.slice(2).map(Number);
// Targets by size: first rows, a filter, a sort, the median frame (ms).
const TARGETS = { 200000: { first: 2000, filter: 200, sort: 200, frame: 17 }, 1000000: { first: 6000, filter: 1000 } };

const verdict = (ok, text) => console.log(`${ok ? 'met   ' : 'MISSED'} ${text}`);

const browser = await launch();
let failed = false;
for (const packets of sizes) {
  const capture = path.join(workDir, `mixed-${packets}.txt`);
  const out = fs.openSync(capture, 'w');
  execFileSync(GEN, [String(packets), 'mixed'], { stdio: ['ignore', out, 'ignore'] });
  fs.closeSync(out);
  const { url, html } = writePage(capture, `mixed-${packets}.html`);
  const mb = html.length / 1e6;
  fs.rmSync(capture);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const start = Date.now();
  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 300000 });
  try {
    await page.waitForSelector('#varnok-list .row[data-line]', { timeout: 120000 });
  } catch {
    console.log(`${packets} packets (${mb.toFixed(0)} MB page): no row shown`);
    failed = true;
    await page.close();
    continue;
  }
  const wall = Date.now() - start;
  const painted = await page.evaluate(() => new Promise((resolve) => {
    new PerformanceObserver((list) => {
      const row = list.getEntries().find((e) => e.identifier === 'varnok-first-row');
      if (row) resolve(row.renderTime || row.loadTime);
    }).observe({ type: 'element', buffered: true });
    setTimeout(() => resolve(null), 5000);
  }));
  const first = painted ?? wall;
  await page.waitForSelector('#varnok-list [role][aria-busy="false"]', { timeout: 120000 });
  // The filter's search text of every packet is made in idle time after
  // the first rows; the conversations chart is drawn when it is done. A
  // filter is timed once it is, as a person typing after a moment meets it.
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), { timeout: 300000, polling: 100 });
  const indexed = Date.now() - start;

  // From the change to aria-busy="false", as the page's script sets it
  // once the rows for the change are drawn.
  const timed = (what) => page.evaluate(async (w) => {
    const table = document.querySelector('#varnok-list [aria-busy]');
    const done = () => new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (table.getAttribute('aria-busy') === 'false') {
          seen.disconnect();
          resolve();
        }
      });
      seen.observe(table, { attributes: true });
    });
    const t0 = performance.now();
    const settled = done();
    if (w.filter !== undefined) {
      const box = document.getElementById('varnok-filter');
      box.value = w.filter;
      box.dispatchEvent(new Event('input', { bubbles: true }));
    } else {
      [...document.querySelectorAll('#varnok-list .cols button')].find((b) => b.textContent === w.sort).click();
    }
    if (table.getAttribute('aria-busy') !== 'false') await settled;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  }, what);
  const filter = await timed({ filter: 'icalendar' });
  const sort = await timed({ sort: 'Time' });
  await timed({ filter: '' });

  const fling = await page.evaluate(async () => {
    const v = document.querySelector('#varnok-list .viewport');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const times = [];
    let last = await frame();
    for (let k = 0; k < 240; k++) {
      v.scrollTop = (k * 37717) % (v.scrollHeight - v.clientHeight);
      const now = await frame();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], worst: times[times.length - 1] };
  });
  await page.close();
  fs.rmSync(path.join(workDir, `mixed-${packets}.html`));

  console.log(`${packets} packets (${mb.toFixed(0)} MB page): first rows painted after ${(first / 1000).toFixed(2)} s` +
    ` (${(wall / 1000).toFixed(2)} s as seen from here), every packet indexed after ${(indexed / 1000).toFixed(2)} s,` +
    ` then a filter ${filter.toFixed(0)} ms, a sort ${sort.toFixed(0)} ms,` +
    ` fling frames median ${fling.median.toFixed(1)} ms, worst ${fling.worst.toFixed(1)} ms`);
  const t = TARGETS[packets];
  if (!t) continue;
  verdict(first <= t.first, `${packets} packets: first rows within ${t.first / 1000} s`);
  verdict(filter <= t.filter, `${packets} packets: a filter within ${t.filter} ms`);
  if (t.sort) verdict(sort <= t.sort, `${packets} packets: a sort within ${t.sort} ms`);
  if (t.frame) verdict(fling.median <= t.frame, `${packets} packets: median frame of a fling at most ${t.frame} ms`);
}
await browser.close();
process.exit(failed ? 1 : 0);
