// The page of the benchmark's mixed capture cut to 200,000 packets: the
// time from opening the file to the first rows on screen (reported, with a
// 5 s target), then scrolling, a filter and a sort over every packet.
//
// VARNOK_GEN_CAPTURE names the benchmark's capture generator;
// VARNOK_SCALE_PACKETS changes the number of packets.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, workDir, writePage } from './lib.mjs';

const PACKETS = Number(process.env.VARNOK_SCALE_PACKETS || 200000);
const TARGET_MS = 5000;
const GEN = process.env.VARNOK_GEN_CAPTURE;
if (!GEN) throw new Error('VARNOK_GEN_CAPTURE must name bench/gen_capture');

let browser;
let page;
let url;
let sizeMb;
before(async () => {
  const capture = path.join(workDir, 'mixed.txt');
  fs.writeFileSync(capture, execFileSync(GEN, [String(PACKETS), 'mixed'], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] }));
  const written = writePage(capture, 'mixed.html');
  url = written.url;
  sizeMb = written.html.length / 1e6;
  browser = await launch();
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
});
after(async () => browser && browser.close());

test(`${PACKETS} packets: the first rows on screen within ${TARGET_MS / 1000} s, then scrolling, filter and sort`, async () => {
  const start = Date.now();
  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 120000 });
  await page.waitForSelector('#varnok-list .row[data-line]', { timeout: 120000 });
  const wall = Date.now() - start;
  // When the browser painted the first row, from the start of the
  // navigation (Element Timing); the wall time seen from here adds the
  // round trips of the test's own polling.
  const painted = await page.evaluate(() => new Promise((resolve) => {
    new PerformanceObserver((list) => {
      const row = list.getEntries().find((e) => e.identifier === 'varnok-first-row');
      if (row) resolve(row.renderTime || row.loadTime);
    }).observe({ type: 'element', buffered: true });
    setTimeout(() => resolve(null), 5000);
  }));
  const ms = painted ?? wall;
  console.log(`# first rows of ${PACKETS} packets (${sizeMb.toFixed(0)} MB page) painted after ${(ms / 1000).toFixed(2)} s` +
    ` (${(wall / 1000).toFixed(2)} s as the test saw it)`);

  const count = await page.$eval('#varnok-list .count', (c) => c.textContent);
  assert.equal(count, `${PACKETS} packets`);
  // Only the rows in view are in the document.
  const rows = await page.$$eval('#varnok-list .row', (r) => r.length);
  assert.ok(rows < 120, `${rows} row elements`);

  // Half-way down, the rows there have their lines in capture order.
  const lines = await page.evaluate(async () => {
    const v = document.querySelector('#varnok-list .viewport');
    v.scrollTop = v.scrollHeight / 2;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [...v.querySelectorAll('.row[data-line]:not([hidden])')]
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((r) => Number(r.dataset.line));
  });
  assert.ok(lines.length > 10);
  for (let k = 1; k < lines.length; k++) assert.ok(lines[k] > lines[k - 1]);

  // A fling through the list, a long step each frame: every frame has
  // rows where the view is, and the frame times are reported.
  const fling = await page.evaluate(async () => {
    const v = document.querySelector('#varnok-list .viewport');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const times = [];
    let empty = 0;
    const height = v.querySelector('.row[data-line]').offsetHeight;
    let last = await frame();
    for (let k = 0; k < 120; k++) {
      v.scrollTop = (k * 37717) % (v.scrollHeight - v.clientHeight);
      const now = await frame();
      times.push(now - last);
      last = now;
      const top = v.scrollTop;
      const inView = [...v.querySelectorAll('.row[data-line]:not([hidden])')]
        .filter((r) => parseFloat(r.style.top) < top + v.clientHeight && parseFloat(r.style.top) + height > top);
      if (inView.length === 0) empty++;
    }
    times.sort((a, b) => a - b);
    return { empty, median: times[times.length >> 1], worst: times[times.length - 1] };
  });
  console.log(`# fling through the list: frames median ${fling.median.toFixed(1)} ms, worst ${fling.worst.toFixed(1)} ms`);
  assert.equal(fling.empty, 0, 'frames with no row in view');

  // A filter over every packet, and a sort.
  await page.type('#varnok-filter', 'icalendar');
  await page.waitForFunction(() => /of/.test(document.querySelector('#varnok-list .count').textContent), { timeout: 60000 });
  await page.$$eval('#varnok-list .cols button', (bs) => bs.find((b) => b.textContent === 'Time').click());
  const first = await page.$eval('#varnok-list .row[data-line]:not([hidden])', (r) => r.children[5].textContent);
  assert.equal(first, 'iCalendar');

  assert.ok(ms < TARGET_MS, `first rows after ${ms} ms, target ${TARGET_MS} ms`);
});
