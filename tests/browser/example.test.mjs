// The example capture's page in Chromium: its rows, the filter, sorting,
// the open row against the text report, the charts, and a clean console.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SOURCE, covered, drawn, launch, openPage, settled, varnok, writePage } from './lib.mjs';

const CAPTURE = path.join(SOURCE, 'examples', 'capture.txt');
const json = varnok(['--json', CAPTURE]).out.toString().trim().split('\n').map((l) => JSON.parse(l));

// The text report cut into packets: each one's "Label: value" lines and its
// dump rows (hex pairs, then the characters from column 57).
const SEPARATOR = '\n\n' + '='.repeat(75) + '\n';
const reports = varnok([CAPTURE]).out.toString().split(SEPARATOR).slice(1).map((text) => {
  const lines = text.split('\n');
  const rows = lines.filter((l) => l.length > 57 && /^[0-9A-F]{2}( {1,2}[0-9A-F]{2})* *$/.test(l.slice(0, 57)));
  const labels = {};
  for (const l of lines) {
    const m = /^([A-Za-z][A-Za-z ()]*): (.*)$/.exec(l);
    if (m && !rows.includes(l)) labels[m[1]] = m[2];
  }
  return { rows, labels };
});

let browser;
let page;
let problems;
before(async () => {
  browser = await launch();
  ({ page, problems } = await openPage(browser, writePage(CAPTURE, 'example.html').url));
});
after(async () => browser && browser.close());

// The lines of the rows drawn, top to bottom, once the list has settled;
// nothing drawn may overlap.
const shownLines = async (what = '') => {
  await settled(page);
  const d = await drawn(page);
  assert.deepEqual(d.overlaps, [], `overlaps ${what}`);
  return d.lines;
};

describe('the example page', () => {
  test('has one row per packet, in capture order, with its line', async () => {
    assert.equal(json.length, 7);
    assert.deepEqual(await shownLines(), json.map((p) => p.line));
  });

  test('embeds exactly the packets of --json', async () => {
    assert.deepEqual(await page.evaluate(() => JSON.parse(document.getElementById('varnok-packets').textContent)), json);
  });

  test('narrows the rows to a MAN typed in the filter, and back', async () => {
    for (const man of [3300411, 2105678]) {
      const expected = json.filter((p) => [p.man, p.sender, p.addressee].includes(man) ||
        [p.body.source, p.body.destination].includes(String(man))).map((p) => p.line);
      assert.ok(expected.length > 0 && expected.length < json.length);
      await page.click('#varnok-filter', { count: 3 });
      await page.type('#varnok-filter', String(man));
      assert.deepEqual(await shownLines(`filter ${man}`), expected, `filter ${man}`);
      assert.equal(await page.$eval('#varnok-list .count', (c) => c.textContent), `${expected.length} of ${json.length} packets`);
    }
    await page.click('#varnok-filter', { count: 3 });
    await page.keyboard.press('Backspace');
    assert.deepEqual(await shownLines('with no filter'), json.map((p) => p.line));
  });

  test('finds every mark, and every name that the options and the page give a kind', async () => {
    const kind = (p) => p.body.kind;
    const cases = [
      ['email', (p) => kind(p) === 'email'],
      ['e-mail', (p) => kind(p) === 'email'],
      ['icalendar', (p) => kind(p) === 'icalendar'],
      ['dump', (p) => kind(p) === 'dump'],
      ['forwarded', (p) => p.body.message_type === 'forwarded'],
      ['encrypted', (p) => p.body.message_type === 'encrypted'],
      ['repeat', (p) => p.repeat],
      ['bad crc', (p) => p.bad_crc],
      ['status', (p) => p.type === 'Status'],
      ['hp data', (p) => p.type === 'HP Data'],
    ];
    for (const [term, keep] of cases) {
      const expected = json.filter(keep).map((p) => p.line);
      assert.ok(expected.length > 0, term);
      await page.click('#varnok-filter', { count: 3 });
      await page.type('#varnok-filter', term);
      assert.deepEqual(await shownLines(`filter ${term}`), expected, `filter ${term}`);
    }
    await page.click('#varnok-filter', { count: 3 });
    await page.keyboard.press('Backspace');
    assert.deepEqual(await shownLines('with no filter'), json.map((p) => p.line));
  });

  test('previews a calendar without the zero bytes after its data', async () => {
    const cal = json.find((p) => p.body.kind === 'icalendar');
    assert.match(cal.body.text, /\0$/);
    const preview = await page.$eval(`#varnok-list .row[data-line="${cal.line}"]`, (r) => r.children[6].textContent);
    assert.ok(preview.startsWith('BEGIN:VCALENDAR'), preview);
    assert.doesNotMatch(preview, /\\x00\s*$/);
  });

  test('sorts by a column, then the other way on a second click', async () => {
    const byLine = (a, b) => a.line - b.line;
    const sorted = (key, dir) => json.slice().sort((a, b) => (key(a) < key(b) ? -dir : key(a) > key(b) ? dir : byLine(a, b)))
      .map((p) => p.line);
    const kinds = JSON.parse(await page.$eval('#varnok-kinds', (e) => e.textContent));
    const label = (b) => kinds.find((k) => k.kind === b.kind && (k.sort === null || k.sort === b.message_type)).label;
    const cases = [
      ['Time', (p) => p.time || ''],
      ['MAN', (p) => p.man],
      ['Sender \u2192 Addressee', (p) => p.sender * 2 ** 24 + p.addressee],
      ['Type', (p) => p.type_code],
      ['Body', (p) => label(p.body)],
      ['Marks', (p) => (p.repeat ? 4 : 0) + (p.bad_crc ? 2 : 0) + (p.leftover_bytes > 0 ? 1 : 0)],
    ];
    for (const [title, key] of cases) {
      const index = await page.$$eval('#varnok-list .cols button', (bs, t) => bs.findIndex((b) => b.textContent === t), title);
      assert.ok(index >= 0, title);
      const click = () => page.$$eval('#varnok-list .cols button', (bs, i) => bs[i].click(), index);
      await click();
      assert.deepEqual(await shownLines(), sorted(key, 1), `${title} ascending`);
      await click();
      assert.deepEqual(await shownLines(), sorted(key, -1), `${title} descending`);
    }
    const lineIndex = await page.$$eval('#varnok-list .cols button', (bs) => bs.findIndex((b) => b.textContent === 'Line'));
    await page.$$eval('#varnok-list .cols button', (bs, i) => bs[i].click(), lineIndex);
    assert.deepEqual(await shownLines(), json.map((p) => p.line));
  });

  test('opens a row into its fields and the text report\'s dump rows', async () => {
    for (let k = 0; k < json.length; k++) {
      const p = json[k];
      await page.click(`#varnok-list .row[data-line="${p.line}"]`);
      await settled(page);
      assert.deepEqual(await covered(page), [], `fields of line ${p.line} covered`);
      const rows = await shownLines(`line ${p.line} open`);
      assert.ok(rows.includes(p.line), `line ${p.line} is drawn while open`);
      const shown = await page.$eval('#varnok-list .detail', (d) => ({
        hidden: d.hidden,
        pairs: Object.fromEntries([...d.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
        dump: [...d.querySelectorAll('pre.dump')].map((pre) => pre.textContent),
      }));
      assert.equal(shown.hidden, false);
      const report = reports[k];
      assert.deepEqual(shown.dump.length ? shown.dump[0].split('\n') : [], report.rows, `dump rows of line ${p.line}`);
      if (p.repeat) continue;  // the text report shows only the body
      const labels = report.labels;
      for (const label of ['Mobitex Access Number (MAN)', 'Frame ID', 'Sequence Number', 'Data Blocks', 'Sender MAN',
        'Addressee MAN', 'Traffic State', 'Packet ID', 'Source MAN', 'Destination MAN', 'To', 'From', 'Subject', 'Body']) {
        if (label in labels) assert.equal(shown.pairs[label], labels[label], `${label} of line ${p.line}`);
      }
      assert.equal(shown.pairs.Flags, labels.Flags.replace(/; $/, ''));
      assert.ok(shown.pairs['Packet Type'].startsWith(labels['Packet Type']));
      assert.equal(shown.pairs['Time Stamp'], p.time);
      if (labels['Message Type']) assert.ok(shown.pairs['Message Type'].startsWith(labels['Message Type']));
      // The same click closes it.
      await page.click(`#varnok-list .row[data-line="${p.line}"]`);
      assert.deepEqual(await shownLines(`line ${p.line} closed`), json.map((q) => q.line));
      assert.equal(await page.$eval('#varnok-list .detail', (d) => d.hidden), true);
    }
  });

  test('opens and closes the current row with Enter, moving with the arrow keys', async () => {
    await page.focus(`#varnok-list .row[data-line="${json[0].line}"]`);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const open = async () => {
      await settled(page);
      return page.$eval('#varnok-list .row[aria-expanded="true"]', (r) => Number(r.dataset.line)).catch(() => null);
    };
    assert.equal(await open(), json[1].line);
    assert.deepEqual(await covered(page), []);
    await page.keyboard.press('Enter');
    assert.equal(await open(), null);
  });

  test('draws the charts and the totals of --json --stats', async () => {
    const summary = JSON.parse(varnok(['--json', '--stats', CAPTURE]).err);
    const shown = await page.evaluate(() => {
      const section = document.getElementById('varnok-summary');
      return {
        summary: JSON.parse(section.dataset.summary),
        charts: [...section.querySelectorAll('figure')].map((f) => ({
          caption: f.querySelector('figcaption').textContent,
          bars: f.querySelectorAll('svg rect, .pairs li').length,
          width: f.getBoundingClientRect().width,
        })),
        pairs: [...section.querySelectorAll('figure.talks .pairs button')].map((b) => [b.dataset.filter, b.lastChild.textContent]),
        totals: Object.fromEntries([...section.querySelectorAll('.totals dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
      };
    });
    assert.deepEqual(shown.summary, summary);
    assert.deepEqual(shown.charts.map((c) => c.caption),
      ['Packets per minute, by type', 'Top conversations, both ways', 'Types', 'Body kinds']);
    // 17:42 to 18:10, 29 minutes, six of them with packets of one type
    // each; six conversations, four pairs of parties; three types, five
    // body kinds.
    assert.deepEqual(shown.charts.map((c) => c.bars), [6, 4, 3, 5]);
    assert.deepEqual(shown.pairs, [['party:2101234 party:3300411', '3'], ['party:2101234 party:2105678', '2'],
      ['party:2101242 party:2105678', '1'], ['party:2105678 party:3300411', '1']]);
    for (const c of shown.charts) assert.ok(c.width > 200, `${c.caption} is ${c.width} px wide`);
    assert.equal(shown.totals.Packets, '7');
    assert.equal(shown.totals.Reported, '7');
    assert.equal(shown.totals['Earliest to latest'], '2001-11-23T17:42 to 2001-11-23T18:10');
  });

  test('shows the header, the totals and the charts without script', async () => {
    const bare = await browser.newPage();
    await bare.setJavaScriptEnabled(false);
    await bare.goto(page.url(), { waitUntil: 'load' });
    const seen = await bare.evaluate(() => ({
      name: document.getElementById('varnok-capture').textContent,
      charts: [...document.querySelectorAll('#varnok-summary svg')].filter((s) => s.getBoundingClientRect().height > 50).length,
      rects: document.querySelectorAll('#varnok-summary svg rect').length,
      noscript: document.querySelector('#varnok-list noscript') !== null,
      rows: document.querySelectorAll('#varnok-list .row').length,
    }));
    await bare.close();
    assert.equal(seen.name, CAPTURE);
    assert.equal(seen.charts, 4);
    assert.equal(seen.rects, 20);
    assert.equal(seen.rows, 0);
    assert.ok(seen.noscript);
  });

  test('fits every width: no scrolling sideways, headings over their columns, an open packet whole', async () => {
    const open = json.find((p) => p.body.kind === 'email');
    for (const width of [400, 800, 1280]) {
      await page.setViewport({ width, height: 900 });
      await settled(page);
      const lines = await shownLines(`at ${width} px`);
      assert.deepEqual(lines, json.map((p) => p.line), `rows at ${width} px`);
      const layout = await page.evaluate((first) => {
        const row = document.querySelector(`#varnok-list .row[data-line="${first}"]`);
        const shown = (e) => e.getBoundingClientRect().width > 0;
        const heads = [...document.querySelectorAll('#varnok-list .cols > *')];
        return {
          page: document.documentElement.scrollWidth,
          window: window.innerWidth,
          headings: heads.filter(shown).map((h) => h.textContent),
          misplaced: heads.map((h, k) => [h, row.children[k]]).filter(([h]) => shown(h))
            .filter(([h, c]) => Math.abs(h.getBoundingClientRect().left - c.getBoundingClientRect().left) > 1)
            .map(([h]) => h.textContent),
          time: row.children[1].innerText,
          // The time chart's labels as drawn: their size in pixels.
          labels: (() => {
            const svg = document.querySelector('#varnok-summary figure.wide svg');
            const size = parseFloat(getComputedStyle(svg.querySelector('text')).fontSize);
            return size * svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
          })(),
        };
      }, json[0].line);
      assert.ok(layout.page <= layout.window, `${layout.page} px wide at ${width} px`);
      assert.deepEqual(layout.misplaced, [], `headings off their columns at ${width} px`);
      if (width === 400) {
        assert.deepEqual(layout.headings, ['Time', 'Sender \u2192 Addressee', 'Preview']);
        assert.equal(layout.time, json[0].time.slice(5, 16).replace('T', ' '));
        assert.ok(layout.labels >= 10, `the time chart's labels ${layout.labels} px at ${width} px`);
      } else {
        assert.equal(layout.headings.length, 8, `headings at ${width} px`);
      }
      await page.click(`#varnok-list .row[data-line="${open.line}"]`);
      await settled(page);
      assert.deepEqual(await covered(page), [], `fields covered at ${width} px`);
      const wide = await page.evaluate(() => {
        const d = document.querySelector('#varnok-list .detail');
        const right = d.getBoundingClientRect().right;
        return [...d.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > right + 1 ||
          e.scrollWidth > e.clientWidth + 1).map((e) => e.tagName + '.' + e.className);
      });
      assert.deepEqual(wide, [], `wider than the open packet at ${width} px`);
      assert.deepEqual((await drawn(page)).overlaps, []);
      await page.click(`#varnok-list .row[data-line="${open.line}"]`);
      await settled(page);
    }
    await page.setViewport({ width: 1280, height: 900 });
    await settled(page);
  });

  test('says nothing on the console and asks for nothing outside the file', () => {
    assert.deepEqual(problems, []);
  });
});
