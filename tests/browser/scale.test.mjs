// A large page: the benchmark's mixed capture cut to 90,000 packets, a page
// of some 80 MB, whose packets come in two script elements (a new one
// starts at 63 MiB). Only the rows in view are in the document, they are
// drawn in order wherever
// the list is scrolled to (every frame of a fling has rows where the view
// is), and a filter and a sort go over every packet. How fast is for the
// benchmark (bench/page.sh), not for this test.
//
// VARNOK_GEN_CAPTURE names the benchmark's capture generator;
// VARNOK_SCALE_PACKETS changes the number of packets.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { drawn, launch, openPage, settled, varnok, workDir, writePage } from './lib.mjs';

const PACKETS = Number(process.env.VARNOK_SCALE_PACKETS || 90000);
const GEN = process.env.VARNOK_GEN_CAPTURE;
if (!GEN) throw new Error('VARNOK_GEN_CAPTURE must name bench/gen_capture');

let browser;
let page;
let problems;
let lines;
let talks;  // "lower higher" -> packets between them, either way
before(async () => {
  const capture = path.join(workDir, 'mixed.txt');
  fs.writeFileSync(capture, execFileSync(GEN, [String(PACKETS), 'mixed'], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] }));
  const objects = varnok(['--json', capture]).out.toString().trim().split('\n').map((l) => JSON.parse(l));
  lines = objects.map((p) => p.line);
  talks = new Map();
  for (const p of objects) {
    const key = `${Math.min(p.sender, p.addressee)} ${Math.max(p.sender, p.addressee)}`;
    talks.set(key, (talks.get(key) || 0) + 1);
  }
  browser = await launch();
  ({ page, problems } = await openPage(browser, writePage(capture, 'mixed.html').url));
});
after(async () => browser && browser.close());

// Scrolls the list to top (a share of its height) and waits for the
// scroll event, on which the page draws the rows.
const scrollTo = (share) => page.evaluate((s) => new Promise((resolve) => {
  const v = document.querySelector('#varnok-list .viewport');
  const top = Math.round(s * (v.scrollHeight - v.clientHeight));
  if (v.scrollTop === top) return resolve();
  v.addEventListener('scroll', () => resolve(), { once: true });
  v.scrollTop = top;
}), share);

test(`${PACKETS} packets: rows drawn in order wherever the list is, then a filter and a sort`, async () => {
  assert.equal(await page.$eval('#varnok-list .count', (c) => c.textContent), `${PACKETS} packets`);
  const parts = await page.$$eval('script.varnok-packets', (s) => s.map((e) => e.textContent.length));
  assert.ok(parts.length >= 2 && parts.every((n) => n < 64 * 1024 * 1024), `elements of ${parts}`);
  const rows = await page.$$eval('#varnok-list .row', (r) => r.length);
  assert.ok(rows < 120, `${rows} row elements`);

  for (const share of [0.5, 1, 0.25, 0]) {
    await scrollTo(share);
    const d = await drawn(page);
    assert.deepEqual(d.overlaps, [], `overlaps at ${share}`);
    assert.ok(d.lines.length > 10, `${d.lines.length} rows drawn at ${share}`);
    const at = lines.indexOf(d.lines[0]);
    assert.deepEqual(d.lines, lines.slice(at, at + d.lines.length), `capture order at ${share}`);
    if (share === 1) assert.equal(d.lines[d.lines.length - 1], lines[lines.length - 1], 'the last packet at the end');
  }

  // A fling through the list, a long step each frame: every frame has
  // rows where the view is.
  const empty = await page.evaluate(async () => {
    const v = document.querySelector('#varnok-list .viewport');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const view = v.getBoundingClientRect();
    let none = 0;
    for (let k = 0; k < 60; k++) {
      v.scrollTop = (k * 37717) % (v.scrollHeight - v.clientHeight);
      await frame();
      const inView = [...v.querySelectorAll('.row')].filter((r) => {
        const b = r.getBoundingClientRect();
        return b.height > 0 && b.top < view.bottom && b.bottom > view.top;
      });
      if (inView.length === 0) none++;
    }
    return none;
  });
  assert.equal(empty, 0, 'frames with no row in view');
  await scrollTo(0);

  await page.type('#varnok-filter', 'icalendar');
  await settled(page);
  const count = await page.$eval('#varnok-list .count', (c) => c.textContent);
  assert.match(count, new RegExp(`^\\d+ of ${PACKETS} packets$`));
  await page.$$eval('#varnok-list .cols button', (bs) => bs.find((b) => b.textContent === 'Time').click());
  await settled(page);
  const kinds = await page.$$eval('#varnok-list .row[data-line]', (r) => [...new Set(r.map((e) => e.children[5].textContent))]);
  assert.deepEqual(kinds, ['iCalendar']);
  assert.deepEqual((await drawn(page)).overlaps, []);

  // The top conversations, both ways: ten, then a hundred on "more", each
  // with the packets between its two parties.
  const pairs = () => page.$$eval('#varnok-summary figure.talks .pairs button', (bs) => bs.map((b) =>
    [b.dataset.filter.replace(/party:/g, '').trim(), Number(b.lastChild.textContent)]));
  const ten = await pairs();
  assert.equal(ten.length, 10);
  await page.click('#varnok-summary figure.talks .more');
  const hundred = await pairs();
  assert.equal(hundred.length, Math.min(100, talks.size));
  assert.deepEqual(hundred.slice(0, 10), ten);
  for (const [who, n] of hundred) assert.equal(n, talks.get(who), who);
  const most = [...talks.values()].sort((a, b) => b - a).slice(0, 100);
  assert.deepEqual(hundred.map(([, n]) => n), most);
  assert.equal(await page.$eval('#varnok-summary figure.talks .more', (m) => m.hidden), true);
  assert.deepEqual(problems, []);
});
