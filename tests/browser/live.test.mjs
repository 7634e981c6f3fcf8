// The page that --serve serves, alive: its rows, a packet appended to the
// followed capture as a row and in the charts, the view kept through new
// packets and a reload, older packets leaving past --serve-keep, and a
// server stopped and started again. Every server listens on loopback on
// a free port and is killed at the end of its test; every wait is bounded.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SOURCE, VARNOK, drawn, email, holdScreenshot, launch, packet, settled, varnok, workDir } from './lib.mjs';

const EXAMPLE = path.join(SOURCE, 'examples', 'capture.txt');
const EXAMPLE_LINES = varnok(['--json', EXAMPLE]).out.toString().trim().split('\n').map((l) => JSON.parse(l).line);
// Minutes since 1984 of a time on the example's day.
const minutesAt = (hh, mm) => (Date.UTC(2001, 10, 23, hh, mm) - Date.UTC(1984, 0, 1)) / 60000;

// varnok with --serve: its address from the start notice, within 10 s.
const servers = new Set();
async function serve(args, options = {}) {
  const proc = spawn(VARNOK, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
  servers.add(proc);
  let err = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start notice within 10 s: ${err}`)), 10000);
    proc.stderr.on('data', (d) => {
      err += d;
      const m = /serving the live page at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`varnok ended (${code}) before serving: ${err}`));
    });
  });
  proc.stderr.resume();
  return { proc, url, port: Number(new URL(url).port) };
}
// Stopped as a person stops it, and killed if that takes more than 5 s.
async function stop(server) {
  const { proc } = server;
  if (proc.exitCode === null && proc.signalCode === null) {
    const ended = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
  servers.delete(proc);
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  for (const proc of servers) proc.kill('SIGKILL');
  if (browser) await browser.close();
});

// The served page in a fresh tab that records page errors, policy
// violations and any request that leaves the server.
async function open(url, viewport = { width: 1200, height: 1100 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  const problems = [];
  const origin = new URL(url).origin;
  page.on('console', (m) => {
    // A stream cut by a stopped server is told by the browser as an error.
    if ((m.type() === 'error' || m.type() === 'warning') && !/net::ERR_|EventSource/.test(m.text())) {
      problems.push(`console ${m.type()}: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) problems.push(`request: ${r.url()}`);
  });
  await page.goto(url, { waitUntil: 'load' });
  await settled(page);
  await live(page);
  return { page, problems };
}
const live = (page, timeout = 10000) =>
  page.waitForSelector('#varnok-state:is(.live, .ended)', { timeout });
// A server of those arguments and its page (at the fragment), given to
// test(page); the page must have had no problem, and both end.
async function served(args, test, hash = '', options = {}) {
  const server = await serve(args, options);
  try {
    const { page, problems } = await open(server.url + hash);
    await test(page);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await stop(server);
  }
}

// A capture of its own, to append to.
function captureFile(name, text = fs.readFileSync(EXAMPLE)) {
  const file = path.join(workDir, name);
  fs.writeFileSync(file, text);
  return file;
}
// The line that a packet appended now will have: lines are counted from 1,
// and a packet's line is that of its first block.
const nextLine = (file) => fs.readFileSync(file, 'latin1').split('\n').length;
// A packet with a body of its own, as capture lines (one of a header
// alone is not reported).
const packetOf = (fields) => packet({ body: [...Buffer.from('a packet of the test')], ...fields });

const count = (page) => page.$eval('#varnok-list .count', (c) => c.textContent);
// Until the summary's totals say that the run reported n packets.
const reportedIs = (page, n) => page.waitForFunction((want) => [...document.querySelectorAll('#varnok-summary .totals div')]
  .some((d) => d.querySelector('dt').textContent === 'Reported' && d.querySelector('dd').textContent === String(want)),
{ timeout: 5000 }, n);
// The value beside a bar of a count chart, by its label.
const barValue = (page, figure, label) => page.$eval(`#varnok-summary figure:nth-of-type(${figure}) svg`, (svg, l) => {
  const texts = [...svg.querySelectorAll('text')];
  const k = texts.findIndex((t) => t.textContent === l);
  return k < 0 ? null : Number(texts[k + 1].textContent);
}, label);
// The time chart's packets, from its bars' titles.
const timeChartTotal = (page) => page.$$eval('#varnok-summary figure.wide rect[data-from] title', (ts) => {
  const bins = new Map();
  for (const t of ts) {
    const m = /^(.*): (\d+) packets?/.exec(t.textContent);
    if (m) bins.set(m[1], Number(m[2]));
  }
  return [...bins.values()].reduce((a, b) => a + b, 0);
});
// The lines of every row the list would draw, in order: the list scrolled
// through from its top.
const allRows = async (page) => {
  const lines = [];
  await page.$eval('#varnok-list .viewport', (v) => { v.scrollTop = 0; });
  await settled(page);
  for (let k = 0; k < 100; k++) {
    const d = await drawn(page);
    assert.deepEqual(d.overlaps, []);
    for (const l of d.lines) if (!lines.includes(l)) lines.push(l);
    const end = await page.$eval('#varnok-list .viewport', (v) => {
      const atEnd = v.scrollTop + v.clientHeight >= v.scrollHeight - 1;
      v.scrollTop += v.clientHeight / 2;
      return atEnd;
    });
    if (end) break;
    await settled(page);
  }
  return lines;
};
// Waits until the list holds a row for that line; the time it took.
async function rowAppears(page, line, timeout = 10000) {
  const start = Date.now();
  await page.waitForSelector(`#varnok-list .row[data-line="${line}"]`, { timeout });
  return Date.now() - start;
}

describe('the served page while the run goes on', () => {
  test('shows the rows of the packets kept, the same as the written page', async () => {
    await served([EXAMPLE, '--serve', '127.0.0.1:0'], async (page) => {
      assert.deepEqual((await drawn(page)).lines, EXAMPLE_LINES);
      assert.equal(await count(page), `${EXAMPLE_LINES.length} packets`);
      assert.equal(await page.$('#varnok-notice'), null);
      // A finished file: nothing more will come.
      assert.equal(await page.$eval('#varnok-state', (s) => s.className), 'ended');
    });
  });

  test('a packet appended to the followed capture is a row within a second, and the charts count it', async () => {
    const file = captureFile('appended.txt');
    await served(['--follow', file, '--serve', '127.0.0.1:0'], async (page) => {
      const textBefore = await barValue(page, 3, 'Text (1)');
      const line = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 2101234, sender: 2101234, addressee: 3300411, type: 1,
        minutes: minutesAt(18, 12), body: [...Buffer.from('appended while the page is open')] }));
      const took = await rowAppears(page, line, 1000);
      console.log(`# the row came ${took} ms after the append`);
      await reportedIs(page, EXAMPLE_LINES.length + 1);
      await settled(page);
      assert.equal(await count(page), `${EXAMPLE_LINES.length + 1} packets`);
      assert.equal(await barValue(page, 3, 'Text (1)'), textBefore + 1);
      assert.equal(await timeChartTotal(page), EXAMPLE_LINES.length + 1);
      assert.equal(await page.$eval('#varnok-summary .totals', (t) => /Packets\s*8/.test(t.textContent)), true);
      // The conversations, the page's own: that pair now the most.
      assert.deepEqual(await page.$$eval('#varnok-summary .pairs li', (items) => items.slice(0, 2).map((li) =>
        li.querySelector('.who').textContent + ' ' + li.querySelector('.n').textContent)),
      ['2101234 \u21c4 3300411 4', '2101234 \u21c4 2105678 2']);
      assert.deepEqual((await drawn(page)).lines, [...EXAMPLE_LINES, line]);
      // A chart's bar still filters the list after the charts were drawn again.
      await page.click('#varnok-summary rect[data-filter="type:1"]');
      await settled(page);
      assert.deepEqual((await drawn(page)).lines, [1, 18, line]);
    });
  });

  test('new packets go in their sorted place, pass the filter or not, and leave the open packet open', async () => {
    const file = captureFile('view.txt');
    // Sorted by MAN, falling, HP Data (type 4) left out, the packet of
    // line 18 open.
    await served(['--follow', file, '--serve', '127.0.0.1:0'], async (page) => {
      const hash = await page.evaluate(() => location.hash);
      assert.deepEqual((await drawn(page)).lines, [36, 1, 18]);
      const lines = [];
      for (const [man, type] of [[9999999, 1], [2200000, 3], [1000, 4]]) {
        lines.push(nextLine(file));
        fs.appendFileSync(file, packetOf({ man, sender: man, addressee: 800, type, minutes: minutesAt(18, 20) }));
        if (type !== 4) await rowAppears(page, lines.at(-1));
      }
      // The last one has no row: it is HP Data.
      await page.waitForFunction(() => document.querySelector('#varnok-list .count').textContent === '5 of 10 packets',
        { timeout: 5000 });
      await settled(page);
      assert.deepEqual((await drawn(page)).lines, [lines[0], 36, lines[1], 1, 18]);
      assert.equal(await page.$eval('#varnok-list .row[data-line="18"]', (r) => r.getAttribute('aria-expanded')), 'true');
      assert.equal(await page.$eval('#varnok-filter', (f) => f.value), '-type:4');
      assert.equal(await page.evaluate(() => location.hash), hash);
    }, '#q=-type%3A4&sort=man-&open=18');
  });

  test('many packets at once go where a sort of them all puts them', async () => {
    const objects = varnok(['--json', EXAMPLE]).out.toString().trim().split('\n').map((l) => JSON.parse(l));
    // Each of the example's packets again under other MANs and lines,
    // ties among them.
    const more = Array.from({ length: 60 }, (_, k) => ({ ...objects[k % objects.length], line: 1000 + k, man: 2101234 + (k % 9) * 1000 }));
    const all = [...objects, ...more];
    for (const [hash, by] of [['#sort=man-', (p) => -p.man], ['#sort=man&q=-type%3A4', (p) => p.man], ['#q=type%3A1', null]]) {
      await served([EXAMPLE, '--serve', '127.0.0.1:0'], async (page) => {
        await page.evaluate((texts) => {
          window.varnokList.add('[' + texts.slice(0, 50).join('\n,') + '\n]');
          window.varnokList.add('[' + texts.slice(50).join('\n,') + '\n]');
        }, more.map((p) => JSON.stringify(p)));
        await settled(page);
        const q = new URLSearchParams(hash.slice(1)).get('q');
        const kept = all.map((p, i) => ({ p, i })).filter(({ p }) => (q === '-type:4' ? p.type_code !== 4 : q === 'type:1' ? p.type_code === 1 : true));
        if (by) kept.sort((x, y) => by(x.p) - by(y.p) || x.i - y.i);
        assert.deepEqual(await allRows(page), kept.map(({ p }) => p.line));
      }, hash);
    }
  });

  test('a reload keeps the filter from the fragment, and later packets are filtered by it', async () => {
    const file = captureFile('reload.txt');
    await served(['--follow', file, '--serve', '127.0.0.1:0'], async (page) => {
      await page.type('#varnok-filter', 'party:2101234');
      await settled(page);
      const shown = (await drawn(page)).lines;
      assert.deepEqual(shown, [1, 18, 24, 36, 47]);
      await page.reload({ waitUntil: 'load' });
      await settled(page);
      await live(page);
      assert.equal(await page.$eval('#varnok-filter', (f) => f.value), 'party:2101234');
      assert.deepEqual((await drawn(page)).lines, shown);
      const kept = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 2101234, sender: 2101234, addressee: 700, minutes: minutesAt(18, 30) }));
      const left = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 700, sender: 700, addressee: 800, minutes: minutesAt(18, 31) }));
      await page.waitForFunction(() => document.querySelector('#varnok-list .count').textContent === '6 of 9 packets',
        { timeout: 5000 });
      await settled(page);
      assert.deepEqual((await drawn(page)).lines, [...shown, kept]);
      assert.equal(await page.$(`#varnok-list .row[data-line="${left}"]`), null);
    });
  });

  test('past --serve-keep the oldest packets leave and the page says so', async () => {
    const file = captureFile('keep.txt');
    await served(['--follow', file, '--serve', '127.0.0.1:0', '--serve-keep', '3'], async (page) => {
      assert.deepEqual((await drawn(page)).lines, EXAMPLE_LINES.slice(-3));
      const notice = () => page.$eval('#varnok-notice', (n) => n.textContent);
      assert.equal(await notice(), 'Only the last 3 of 7 packets are shown: older ones are no longer kept.');
      const lines = [];
      for (let k = 0; k < 2; k++) {
        lines.push(nextLine(file));
        fs.appendFileSync(file, packetOf({ man: 700 + k, minutes: minutesAt(18, 40 + k) }));
      }
      await rowAppears(page, lines[1]);
      await settled(page);
      assert.deepEqual((await drawn(page)).lines, [EXAMPLE_LINES.at(-1), ...lines]);
      assert.equal(await count(page), '3 packets');
      assert.equal(await notice(), 'Only the last 3 of 9 packets are shown: older ones are no longer kept.');
      // The totals are the run's, not only those kept.
      await reportedIs(page, 9);
      // Many more at once than are kept.
      let burst = '';
      const burstLines = [];
      for (let k = 0; k < 7; k++) {
        burstLines.push(nextLine(file) + burst.split('\n').length - 1);
        burst += packetOf({ man: 800 + k, minutes: minutesAt(18, 45 + k) });
      }
      fs.appendFileSync(file, burst);
      await rowAppears(page, burstLines.at(-1));
      await settled(page);
      assert.deepEqual((await drawn(page)).lines, burstLines.slice(-3));
      assert.equal(await notice(), 'Only the last 3 of 16 packets are shown: older ones are no longer kept.');
    });
  });

  test('with a token, the page opened once with it follows the run by its cookie', async () => {
    const file = captureFile('token.txt');
    const token = path.join(workDir, 'token');
    fs.writeFileSync(token, 'a-token-of-the-test\n');
    await served(['--follow', file, '--serve', '127.0.0.1:0', '--serve-token-file', token], async (page) => {
      assert.equal(new URL(page.url()).search, '');
      assert.deepEqual((await drawn(page)).lines, EXAMPLE_LINES);
      const line = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 700, minutes: minutesAt(18, 55) }));
      await rowAppears(page, line);
      await reportedIs(page, EXAMPLE_LINES.length + 1);
    }, '?token=a-token-of-the-test');
  });

  test('text from the air that came by the stream is shown as text', async () => {
    const file = captureFile('hostile.txt');
    await served(['--follow', file, '--serve', '127.0.0.1:0'], async (page) => {
      const line = nextLine(file);
      const evil = '<img src=x onerror="window.ran=1"><script>window.ran=2</script>';
      fs.appendFileSync(file, packetOf({ man: 2105678, sender: 2105678, addressee: 2101242, type: 4, minutes: minutesAt(18, 50),
        body: email({ destination: '2101242', to: evil, from: 'a@b', subject: evil, text: evil }) }));
      await rowAppears(page, line);
      await page.click(`#varnok-list .row[data-line="${line}"]`);
      await settled(page);
      const row = await page.$eval(`#varnok-list .row[data-line="${line}"]`, (r) => r.children[6].textContent);
      assert.equal(row, evil);
      assert.equal(await page.evaluate(() => window.ran), undefined);
      assert.equal(await page.$$eval('#varnok-list img, #varnok-list script', (e) => e.length), 0);
    });
  });

  test('a server stopped and started again: the page takes the stream up again, and no packet is shown twice', async () => {
    const file = captureFile('restart.txt');
    let server = await serve(['--follow', file, '--serve', '127.0.0.1:0']);
    const port = server.port;
    try {
      const { page, problems } = await open(server.url);
      await stop(server);
      await page.waitForSelector('#varnok-state.lost', { timeout: 5000 });
      // Appended while no server runs: the new one reads the capture
      // afresh, and the page resumes after the last line it has.
      const line = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 4400000, sender: 4400000, addressee: 800, minutes: minutesAt(19, 0) }));
      server = await serve(['--follow', file, '--serve', `127.0.0.1:${port}`]);
      await rowAppears(page, line);
      await live(page);
      const again = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 4400001, sender: 4400001, addressee: 800, minutes: minutesAt(19, 1) }));
      await rowAppears(page, again);
      await settled(page);
      assert.deepEqual(await allRows(page), [...EXAMPLE_LINES, line, again]);
      assert.equal(await count(page), `${EXAMPLE_LINES.length + 2} packets`);

      // Started again on another capture, whose lines start again: the
      // page is the new run's, each of its packets once, the view kept.
      await page.type('#varnok-filter', '-type:3');
      await settled(page);
      await stop(server);
      await page.waitForSelector('#varnok-state.lost', { timeout: 5000 });
      const other = captureFile('restart-other.txt', packetOf({ man: 700, minutes: minutesAt(20, 0) }));
      server = await serve(['--follow', other, '--serve', `127.0.0.1:${port}`]);
      // The page learns of the new run from the first packet after its
      // reconnection.
      const first = nextLine(other);
      fs.appendFileSync(other, packetOf({ man: 701, minutes: minutesAt(20, 1) }));
      await page.waitForFunction(() => document.querySelector('#varnok-list .count').textContent === '2 packets',
        { timeout: 10000 });
      await settled(page);
      await live(page);
      assert.deepEqual(await allRows(page), [1, first]);
      assert.equal(await page.$eval('#varnok-filter', (f) => f.value), '-type:3');
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await stop(server);
    }
  });

  // The README's picture of it: the example followed, and an e-mail come
  // in while the page is open.
  test('the screenshot doc/live-page.png is the live page as it is', async () => {
    const dir = fs.mkdtempSync(path.join(workDir, 'shot-'));
    const file = captureFile(path.relative(workDir, path.join(dir, 'capture.txt')));
    await served(['--follow', 'capture.txt', '--serve', '127.0.0.1:0'], async (page) => {
      await page.evaluate(() => document.fonts.ready);
      const line = nextLine(file);
      fs.appendFileSync(file, packetOf({ man: 2101234, sender: 2105678, addressee: 2101234, type: 4, minutes: minutesAt(18, 14),
        body: email({ source: '2105678', destination: '2101234', to: 'unit14@dispatch', from: 'desk@dispatch', subject: 'Shift change at 19:00',
          text: 'Report to the north gate.' }) }));
      await rowAppears(page, line);
      await reportedIs(page, EXAMPLE_LINES.length + 1);
      await settled(page);
      await holdScreenshot(browser, 'live-page', Buffer.from(await page.screenshot({ fullPage: true, type: 'png' })));
    }, '', { cwd: dir });
  });
});
