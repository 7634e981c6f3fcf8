// What the browser tests share: the built varnok, the system's Chromium
// started headless through puppeteer-core, pages written to a temporary
// folder, and captures built byte by byte.
//
// Environment: VARNOK (the built program, required), VARNOK_CHROMIUM (the
// browser; else chromium, chromium-browser or google-chrome on PATH).

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const VARNOK = process.env.VARNOK;
export const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
if (!VARNOK) throw new Error('VARNOK must name the built varnok');

export function findChromium() {
  if (process.env.VARNOK_CHROMIUM) return process.env.VARNOK_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnok-browser-'));
process.on('exit', () => fs.rmSync(workDir, { recursive: true, force: true }));

// Chromium as the machine has it, with nothing of its own reaching out:
// no background networking, updates, sync or QUIC, and a profile of its
// own. The sandbox is turned off only for root, where it cannot start.
export async function launch() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('no Chromium: set VARNOK_CHROMIUM or put chromium on PATH');
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    `--user-data-dir=${fs.mkdtempSync(path.join(workDir, 'profile-'))}`,
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath, args, ignoreDefaultArgs: ['--enable-automation'], headless: true });
}

// Runs varnok; returns its standard output (a Buffer), its standard
// error (a string) and its status.
export function varnok(args, options = {}) {
  const r = spawnSync(VARNOK, args, { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'pipe'], ...options });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr.toString() };
}

// Writes the page of a capture to a file and returns the file's URL.
export function writePage(capture, name = 'page.html', args = [], options = {}) {
  const r = varnok(['--html', ...args, capture], options);
  if (r.status !== 0) throw new Error(`varnok --html ${capture}: status ${r.status}: ${r.err}`);
  const file = path.join(workDir, name);
  fs.writeFileSync(file, r.out);
  return { file, url: 'file://' + file, html: r.out };
}

// A page opened in a fresh tab that records every console message, page
// error, policy violation and request that leaves the file.
export async function openPage(browser, url, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (!r.url().startsWith('file://') && !r.url().startsWith('data:')) problems.push(`request: ${r.url()}`);
  });
  await page.goto(url, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  await settled(page);
  return { page, problems };
}

// Waits until the list is drawn for its last change: the page's script
// sets aria-busy on the table from a change until its rows are in place.
// Every event handler of the page sets it at once, so after a click, a
// key or a typed text this waits for their outcome. The charts that the
// script draws (the conversations, once every packet is indexed) are
// busy until they are drawn too.
export async function settled(page, timeout = 60000) {
  await page.waitForSelector('#varnok-list [role][aria-busy="false"]', { timeout });
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), { timeout });
}

// What the list draws, as a person sees it: the lines of the rows whose
// boxes show inside the list's scrolling view, top to bottom, and every
// place where two things drawn overlap (a row on a row, a row on the open
// packet).
export function drawn(page) {
  return page.evaluate(() => {
    const v = document.querySelector('#varnok-list .viewport');
    const view = v.getBoundingClientRect();
    const boxes = [];
    for (const r of v.querySelectorAll('.row')) {
      const b = r.getBoundingClientRect();
      if (b.width === 0 || b.height === 0 || b.bottom <= view.top || b.top >= view.bottom) continue;
      boxes.push({ line: Number(r.dataset.line), top: b.top, bottom: b.bottom });
    }
    boxes.sort((a, b) => a.top - b.top);
    const overlaps = [];
    for (let k = 1; k < boxes.length; k++) {
      if (boxes[k].top < boxes[k - 1].bottom - 0.5) overlaps.push(`line ${boxes[k].line} on line ${boxes[k - 1].line}`);
    }
    const d = v.querySelector('.detail');
    const open = d.getBoundingClientRect();
    if (open.height > 0) {
      for (const b of boxes) if (b.top < open.bottom - 0.5 && b.bottom > open.top + 0.5) overlaps.push(`line ${b.line} on the open packet`);
    }
    return { lines: boxes.map((b) => b.line), overlaps };
  });
}

// The labels of the open packet's fields that something else covers: each
// field is scrolled into view, and the point at the middle of its label
// and of its value must belong to the open packet.
export function covered(page) {
  return page.evaluate(() => {
    const d = document.querySelector('#varnok-list .detail');
    const hidden = [];
    for (const dt of d.querySelectorAll('dt')) {
      for (const e of [dt, dt.nextElementSibling]) {
        e.scrollIntoView({ block: 'center', inline: 'nearest' });
        const b = e.getBoundingClientRect();
        const at = document.elementFromPoint(b.left + Math.min(b.width / 2, 4), b.top + b.height / 2);
        if (!at || !d.contains(at)) hidden.push(`${dt.textContent} (${at ? at.className || at.tagName : 'nothing'})`);
      }
    }
    return hidden;
  });
}

// The bytes of the page's export of the rows shown, from a real click on
// its button: 'json' (JSON Lines) or 'csv'.
export async function exported(browser, page, format) {
  const dir = fs.mkdtempSync(path.join(workDir, 'export-'));
  // The browser lets a tab download only so many files (ten here) before
  // it refuses more without a word, so each export is made from the view
  // opened afresh at its URL, which holds the view's state.
  const view = page.url();
  await page.goto('about:blank');
  await page.goto(view, { waitUntil: 'load' });
  await settled(page);
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
  let timer;
  const done = new Promise((resolve, reject) => {
    cdp.on('Browser.downloadProgress', (e) => {
      if (e.state === 'completed') resolve();
      if (e.state === 'canceled') reject(new Error('download canceled'));
    });
    timer = setTimeout(() => reject(new Error(`no ${format} download within 20 s`)), 20000);
  });
  try {
    await page.click(format === 'csv' ? '#varnok-list .export.csv' : '#varnok-list .export:not(.csv)');
    await done;
  } finally {
    clearTimeout(timer);
    await cdp.detach();
  }
  const files = fs.readdirSync(dir);
  assert.deepEqual(files, [format === 'csv' ? 'packets.csv' : 'packets.jsonl']);
  return fs.readFileSync(path.join(dir, files[0])).toString('latin1');
}

// ---- the screenshots in doc/ ----

// A screenshot made afresh, written beside VARNOK_SCREENSHOT_OUT (an
// artifact of the run), then held against its committed one in doc/. A
// material difference fails, so the picture cannot go stale silently: a
// different size, or more than 2% of its 8x8-pixel blocks changed on
// average by more than 24 levels (which glyph edges of another font
// version stay under, and a moved or new part does not). With
// VARNOK_UPDATE_SCREENSHOT=1 the new one replaces that in doc/.
const OUT_DIR = path.dirname(process.env.VARNOK_SCREENSHOT_OUT || path.join(workDir, 'html-page.png'));
const SHOT_BLOCK = 8;
const SHOT_LEVELS = 24;
const SHOT_SHARE = 0.02;

export async function holdScreenshot(browser, name, png) {
  const out = path.join(OUT_DIR, `${name}.png`);
  const committed = path.join(SOURCE, 'doc', `${name}.png`);
  fs.mkdirSync(OUT_DIR, { recursive: true });
  fs.writeFileSync(out, png);
  console.log(`# screenshot written to ${out}`);
  if (process.env.VARNOK_UPDATE_SCREENSHOT === '1') {
    fs.writeFileSync(committed, png);
    console.log(`# ${committed} replaced`);
    return;
  }
  assert.ok(fs.existsSync(committed), `${committed} is missing: run the browser tests with VARNOK_UPDATE_SCREENSHOT=1`);
  const d = await difference(browser, png, fs.readFileSync(committed));
  const advice = `doc/${name}.png is stale: look at ${out}, then run the browser tests with VARNOK_UPDATE_SCREENSHOT=1`;
  assert.ok(!d.sizes, `sizes differ (${d.sizes}): ${advice}`);
  console.log(`# ${(100 * d.share).toFixed(2)}% of the blocks differ`);
  assert.ok(d.share <= SHOT_SHARE, `${(100 * d.share).toFixed(1)}% of the blocks differ: ${advice}`);
}

// The share of blocks whose mean differs by more than LEVELS, drawn in a
// blank page's canvas; null when the sizes differ.
async function difference(browser, a, b) {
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
  }, a.toString('base64'), b.toString('base64'), SHOT_BLOCK, SHOT_LEVELS);
  await page.close();
  return result;
}

// ---- captures, byte by byte ----

const BLOCK = 18;
const u24 = (v) => [(v >> 16) & 255, (v >> 8) & 255, v & 255];
export const bytes = (s) => (typeof s === 'string' ? [...Buffer.from(s, 'latin1')] : [...s]);
const field = (b) => [b.length, ...b];

// A packet as capture lines: the header block, then the body's blocks.
export function packet({ man = 700, frameId = 1, seq = 1, sender = 700, addressee = 800, state = 0, type = 1,
  minutes = 1000000, id = 1, body = [], badCrc = false }) {
  const padded = [...body];
  while (padded.length % BLOCK !== 0) padded.push(0);
  const blocks = 1 + padded.length / BLOCK;
  const data = [...u24(man), frameId, seq, blocks, ...u24(sender), ...u24(addressee), state, type, ...u24(minutes), id,
    ...padded];
  const lines = [];
  for (let i = 0; i < blocks; i++) {
    lines.push(Buffer.from(data.slice(i * BLOCK, (i + 1) * BLOCK)).toString('hex').toUpperCase() +
      (badCrc && i === blocks - 1 ? '  BAD CRC' : ''));
  }
  return lines.join('\n') + '\n\n';
}

// An e-mail body: the tag, [source] on the addressee's frame, [destination],
// the type byte, then [to], [from], [subject] and [text].
export function email({ source = null, destination, type = 0x54, to, from, subject, text }) {
  const b = [...bytes('CMIME'), 0, 0, 0, 0];
  if (source !== null) b.push(...field(bytes(source)), 0);
  b.push(...field(bytes(destination)), ...new Array(17).fill(0), type, ...new Array(10).fill(0));
  b.push(...field(bytes(to)), 0, ...field(bytes(from)), ...new Array(7).fill(0), ...field(bytes(subject)));
  b.push(...new Array(type === 0x54 ? 15 : 30).fill(0), ...field(bytes(text)));
  return b;
}

// A calendar body: the tag, [destination], 12 bytes, the calendar data.
export function calendar(destination, data) {
  return [...bytes('CICAL'), 0, 0, 0, 0, ...field(bytes(destination)), ...new Array(12).fill(0), ...bytes(data)];
}
