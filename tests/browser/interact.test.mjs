// The example page as a way into the packets: the filter's field terms,
// the charts' bars and the time chart's drag as removable filters, the
// state in the URL's fragment (a reload, back and forward), the export of
// the rows shown against --json with the same selection, the keys, the
// grid's roles and the contrast of the text in both themes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SOURCE, drawn, exported, launch, openPage, settled, varnok, workDir, writePage } from './lib.mjs';

const CAPTURE = path.join(SOURCE, 'examples', 'capture.txt');
const jsonText = (args = []) => varnok(['--json', ...args, CAPTURE]).out.toString('latin1');
const csvText = (args = []) => varnok(['--csv', ...args, CAPTURE]).out.toString('latin1');
const json = jsonText().trim().split('\n').map((l) => JSON.parse(l));
const linesOf = (keep) => json.filter(keep).map((p) => p.line);
// A packet's text fields and its body's bytes as characters.
const textOf = (p) => JSON.stringify(p) + Buffer.from(p.body.hex || '', 'hex').toString('latin1');

let browser;
let page;
let problems;
let url;
before(async () => {
  browser = await launch();
  url = writePage(CAPTURE, 'interact.html').url;
  ({ page, problems } = await openPage(browser, url));
});
after(async () => browser && browser.close());

// The page opened afresh at a fragment.
const fresh = async (hash = '') => {
  await page.goto('about:blank');
  await page.goto(url + hash, { waitUntil: 'load' });
  await settled(page);
};
const rows = async (what) => {
  await settled(page);
  const d = await drawn(page);
  assert.deepEqual(d.overlaps, [], `overlaps ${what}`);
  return d.lines;
};
const typeFilter = async (text) => {
  await page.click('#varnok-filter', { count: 3 });
  if (text === '') await page.keyboard.press('Backspace');
  else await page.type('#varnok-filter', text);
  await settled(page);
};
const chips = () => page.$$eval('#varnok-list .chip', (cs) => cs.map((c) => c.firstChild.textContent));
const count = () => page.$eval('#varnok-list .count', (c) => c.textContent);


describe('the example page as a way into the packets', () => {
  test('filters by field terms, each export equal to --json and --csv with the same selection', async () => {
    await fresh();
    const cases = [
      ['type:4', (p) => p.type_code === 4, ['--type=4']],
      ['type:"hp data"', (p) => p.type_code === 4, ['--type=hp data']],
      ['body:email', (p) => p.body.kind === 'email', ['--body=email']],
      ['body:e-mail -body:dump', (p) => p.body.kind === 'email', ['--body=email']],
      ['party:2101234', (p) => p.sender === 2101234 || p.addressee === 2101234, ['--party=2101234']],
      ['man:3300411', (p) => p.man === 3300411, ['--man=3300411']],
      ['after:2001-11-23T17:50 before:2001-11-23T18:05', (p) => p.time >= '2001-11-23T17:50' && p.time <= '2001-11-23T18:05:59',
        ['--since=2001-11-23T17:50', '--until=2001-11-23T18:05']],
      ['after:2001-11-24', () => false, ['--since=2001-11-24']],
      ['sender:2105678 addressee:2101234', (p) => p.sender === 2105678 && p.addressee === 2101234, null],
      ['is:repeat', (p) => p.repeat, null],
      ['is:bad', (p) => p.bad_crc, null],
      ['-is:repeat -is:bad', (p) => !p.repeat && !p.bad_crc, null],
      ['subject:"gate codes"', (p) => /gate codes/i.test(p.body.subject || ''), null],
      ['harbour -subject:harbour', (p) => /harbour/i.test(textOf(p)) && !/harbour/i.test(p.body.subject || ''), null],
    ];
    for (const [query, keep, options] of cases) {
      await typeFilter(query);
      const expected = linesOf(keep);
      assert.deepEqual(await rows(query), expected, query);
      assert.equal(await count(), expected.length === json.length ? `${json.length} packets` : `${expected.length} of ${json.length} packets`);
      assert.equal(await page.$eval('#varnok-filter-problem', (p) => p.hidden), true, `a problem with ${query}`);
      if (options) {
        assert.equal(await exported(browser, page, 'json'), jsonText(options), `JSON Lines of ${query}`);
        assert.equal(await exported(browser, page, 'csv'), csvText(options), `CSV of ${query}`);
      }
    }
    await typeFilter('');
    assert.equal(await exported(browser, page, 'json'), jsonText(), 'JSON Lines of every packet');
    assert.equal(await exported(browser, page, 'csv'), csvText(), 'CSV of every packet');
  });

  test('exports a run with a station and a watch list as --json and --csv write it', async () => {
    const golden = path.join(SOURCE, 'tests', 'golden');
    const args = ['--station=rx "north"', `--watch=${path.join(golden, 'watch_rules.txt')}`];
    const capture = path.join(golden, 'body_messages.txt');
    const other = await browser.newPage();
    await other.goto(writePage(capture, 'watch.html', args).url, { waitUntil: 'load' });
    await settled(other);
    const want = (format) => varnok([format, ...args, capture]).out.toString('latin1');
    assert.match(want('--csv'), /^station,line,.*,watch\r\n/);
    assert.equal(await exported(browser, other, 'csv'), want('--csv'));
    assert.equal(await exported(browser, other, 'json'), want('--json'));
    await other.close();
  });

  test('says under the box what it does not understand', async () => {
    await fresh();
    for (const [query, says] of [['colour:red', /no field colour:/], ['type:banana', /"banana" is no value of type:/],
      ['before:yesterday', /no value of before:/]]) {
      await typeFilter(query);
      const shown = await page.$eval('#varnok-filter-problem', (p) => (p.hidden ? null : p.textContent));
      assert.match(shown || '', says, query);
    }
    await typeFilter('');
    assert.equal(await page.$eval('#varnok-filter-problem', (p) => p.hidden), true);
  });

  test('filters by a bar of a chart, with a chip, taken off by a second click or the chip\'s x', async () => {
    await fresh();
    const bars = [
      ['rect[data-filter="type:4"]', 'type:4', (p) => p.type_code === 4],
      ['rect[data-filter="body:original"]', 'body:original', (p) => p.body.message_type === 'original'],
      // A pair of parties, both ways.
      ['.pairs button[data-filter="party:2101234 party:3300411"]', 'party:2101234 party:3300411',
        (p) => [p.sender, p.addressee].sort().join() === '2101234,3300411'],
    ];
    for (const [bar, chip, keep] of bars) {
      await page.click(`#varnok-summary ${bar}`);
      assert.deepEqual(await chips(), [chip]);
      assert.deepEqual(await rows(chip), linesOf(keep), chip);
      await page.click(`#varnok-summary ${bar}`);
      assert.deepEqual(await chips(), []);
      assert.deepEqual(await rows(`${chip} off`), linesOf(() => true));
    }
    // Two at once hold together; the x takes one off.
    await page.click('#varnok-summary rect[data-filter="type:4"]');
    await page.click('#varnok-summary rect[data-filter="body:forwarded"]');
    assert.deepEqual(await chips(), ['type:4', 'body:forwarded']);
    assert.deepEqual(await rows('two chips'), linesOf((p) => p.type_code === 4 && p.body.message_type === 'forwarded'));
    assert.equal(await count(), '1 of 7 packets');
    await page.click('#varnok-list .chip button[data-chip="type:4"]');
    assert.deepEqual(await chips(), ['body:forwarded']);
    assert.deepEqual(await rows('one chip left'), linesOf((p) => p.body.message_type === 'forwarded'));
  });

  test('filters by a bin of the time chart, and by a range dragged across it', async () => {
    await fresh();
    const bins = await page.$$eval('#varnok-summary figure.wide rect[data-from]', (rs) => rs.map((r) => {
      const b = r.getBoundingClientRect();
      return { from: r.dataset.from, to: r.dataset.to, x: b.left + b.width / 2, y: b.top + b.height / 2 };
    }));
    assert.equal(bins.length, 6);
    await page.mouse.click(bins[1].x, bins[1].y);
    assert.deepEqual(await chips(), [`after:${bins[1].from} before:${bins[1].to}`]);
    assert.deepEqual(await rows('one bin'), linesOf((p) => p.time.startsWith(bins[1].from)));
    await page.mouse.click(bins[1].x, bins[1].y);
    assert.deepEqual(await chips(), []);
    // From the second bar's middle to the fourth's.
    await page.mouse.move(bins[1].x, bins[1].y);
    await page.mouse.down();
    await page.mouse.move((bins[1].x + bins[3].x) / 2, bins[1].y, { steps: 4 });
    await page.mouse.move(bins[3].x, bins[3].y, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await chips(), [`after:${bins[1].from} before:${bins[3].to}`]);
    assert.deepEqual(await rows('a dragged range'), linesOf((p) => p.time >= bins[1].from && p.time <= bins[3].to + ':59'));
  });

  test('reaches the bars by Tab and the arrows, with a visible focus; Enter and Space act as a click', async () => {
    await fresh();
    // The focused element: its filter or its bin, and how its focus shows.
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      const style = getComputedStyle(e);
      return { tag: e.tagName, filter: e.dataset.filter || (e.dataset.from ? `after:${e.dataset.from} before:${e.dataset.to}` : ''),
        shown: style.stroke !== 'none' && parseFloat(style.strokeWidth) >= 2, label: e.getAttribute('aria-label') };
    });
    // Tab from the top of the page reaches each chart once: its first bar.
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const stops = [];
    for (let k = 0; k < 40 && stops.length < 3; k++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      if (f.tag === 'rect') stops.push(f);
    }
    const firsts = await page.$$eval('#varnok-summary figure svg', (svgs) => svgs.map((s) => s.querySelector('rect[data-from], rect[data-filter]'))
      .filter((r) => r).map((r) => r.dataset.filter || `after:${r.dataset.from} before:${r.dataset.to}`));
    assert.deepEqual(stops.map((f) => f.filter), firsts.slice(0, stops.length));
    assert.ok(stops.length >= 2, `${stops.length} charts reached`);
    assert.ok(stops.every((f) => f.shown && f.label), JSON.stringify(stops));
    // In the time chart: the next bin, its filter by Enter, off by Space.
    await page.$eval('#varnok-summary figure.wide rect[data-from]', (r) => r.focus());
    await page.keyboard.press('ArrowRight');
    const bins = await page.$$eval('#varnok-summary figure.wide rect[data-from]', (rs) => [...new Set(rs.map((r) => r.dataset.from))]);
    const second = await focused();
    assert.equal(second.filter.split(' ')[0], `after:${bins[1]}`);
    await page.keyboard.press('Enter');
    assert.deepEqual(await chips(), [second.filter]);
    assert.deepEqual(await rows('a bin by Enter'), linesOf((p) => p.time.startsWith(bins[1])));
    assert.equal((await focused()).filter, second.filter);
    await page.keyboard.press(' ');
    assert.deepEqual(await chips(), []);
    // A bar of the types: End goes to the last.
    await page.$eval('#varnok-summary rect[data-filter="type:4"]', (r) => r.focus());
    await page.keyboard.press('End');
    const last = await focused();
    await page.keyboard.press('Enter');
    assert.deepEqual(await chips(), [last.filter]);
    assert.deepEqual(await rows('the last type by Enter'), linesOf((p) => `type:${p.type_code}` === last.filter));
  });

  test('keeps its view in the URL: a reload shows it again, back and forward step through it', async () => {
    await fresh();
    await typeFilter('type:4');
    await page.click('#varnok-summary rect[data-filter="body:original"]');
    await page.$$eval('#varnok-list .cols button', (bs) => bs.find((b) => b.textContent === 'Time').click());
    await page.$$eval('#varnok-list .cols button', (bs) => bs.find((b) => b.textContent === 'Time').click());
    const open = linesOf((p) => p.type_code === 4 && p.body.message_type === 'original')[0];
    await page.click(`#varnok-list .row[data-line="${open}"]`);
    await settled(page);
    const before = { rows: await rows('before the reload'), chips: await chips(), hash: new URL(page.url()).hash };
    assert.match(before.hash, /q=type%3A4/);
    await page.reload({ waitUntil: 'load' });
    await settled(page);
    assert.deepEqual(await rows('after the reload'), before.rows);
    assert.deepEqual(await chips(), before.chips);
    assert.equal(await page.$eval('#varnok-filter', (f) => f.value), 'type:4');
    assert.equal(await page.$eval('#varnok-list .row[aria-expanded="true"]', (r) => Number(r.dataset.line)), open);
    assert.equal(await page.$eval('#varnok-list [aria-sort="descending"] button', (b) => b.textContent), 'Time');

    // Back: the packet closed, then the sort one way, then none...
    await page.goBack();
    await settled(page);
    assert.equal(await page.$('#varnok-list .row[aria-expanded="true"]'), null);
    await page.goBack();
    await page.goBack();
    await settled(page);
    assert.equal(await page.$('#varnok-list [aria-sort="ascending"], #varnok-list [aria-sort="descending"]'), null);
    await page.goBack();
    await settled(page);
    assert.deepEqual(await chips(), []);
    assert.deepEqual(await rows('back to the typed filter'), linesOf((p) => p.type_code === 4));
    // The typing was one step.
    await page.goBack();
    await settled(page);
    assert.equal(await page.$eval('#varnok-filter', (f) => f.value), '');
    assert.deepEqual(await rows('back to the start'), linesOf(() => true));
    await page.goForward();
    await page.goForward();
    await settled(page);
    assert.deepEqual(await chips(), ['body:original']);
  });

  test('moves with j, k and the arrows, opens with Enter, closes with Escape, filters after /', async () => {
    await fresh();
    await page.focus(`#varnok-list .row[data-line="${json[0].line}"]`);
    const current = () => page.$eval('#varnok-list .row.cursor', (r) => Number(r.dataset.line));
    for (const [key, at] of [['j', 1], ['j', 2], ['k', 1], ['ArrowDown', 2], ['ArrowUp', 1]]) {
      await page.keyboard.press(key);
      await settled(page);
      assert.equal(await current(), json[at].line, `after ${key}`);
    }
    await page.keyboard.press('Enter');
    await settled(page);
    assert.equal(await page.$eval('#varnok-list .row[aria-expanded="true"]', (r) => Number(r.dataset.line)), json[1].line);
    await page.keyboard.press('Escape');
    await settled(page);
    assert.equal(await page.$('#varnok-list .row[aria-expanded="true"]'), null);
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'varnok-filter');
    await page.keyboard.type('is:bad');
    assert.deepEqual(await rows('typed after /'), linesOf((p) => p.bad_crc));
  });

  test('is a grid to assistive technology', async () => {
    await fresh();
    const roles = await page.evaluate(() => {
      const grid = document.querySelector('#varnok-list [role="grid"]');
      const rowsShown = [...grid.querySelectorAll('.row[data-line]')];
      return {
        rowcount: grid.getAttribute('aria-rowcount'),
        heads: grid.querySelectorAll('[role="columnheader"]').length,
        indexes: rowsShown.map((r) => Number(r.getAttribute('aria-rowindex'))).sort((a, b) => a - b),
        cells: rowsShown.every((r) => [...r.children].every((c) => c.getAttribute('role') === 'gridcell')),
      };
    });
    assert.deepEqual(roles, { rowcount: String(json.length + 1), heads: 8, indexes: json.map((p, k) => k + 2), cells: true });
  });

  for (const theme of ['light', 'dark']) {
    test(`has text of WCAG AA contrast in the ${theme} theme`, async () => {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
      await fresh();
      await page.click('#varnok-summary rect[data-filter="type:4"]');
      await page.click(`#varnok-list .row[data-line="${linesOf((p) => p.type_code === 4)[0]}"]`);
      await typeFilter('colour:red');
      const low = await page.evaluate(() => {
        const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
        const lum = ([r, g, b]) => [r, g, b].map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        }).reduce((a, v, k) => a + v * [0.2126, 0.7152, 0.0722][k], 0);
        const back = (e) => {
          for (let x = e; x; x = x.parentElement) {
            const c = rgb(getComputedStyle(x).backgroundColor);
            if (c.length >= 3 && (c.length === 3 || c[3] > 0)) return c;
          }
          return [255, 255, 255];
        };
        const found = [];
        for (const e of document.querySelectorAll('body *')) {
          const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
          const box = e.getBoundingClientRect();
          if (!own || box.width === 0 || e.closest('[hidden], noscript, script, style, title')) continue;
          const style = getComputedStyle(e);
          const fg = rgb(e instanceof SVGElement ? style.fill : style.color);
          const a = lum(fg);
          const b = lum(back(e));
          const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          const large = parseFloat(style.fontSize) >= 24 || (parseFloat(style.fontSize) >= 18.66 && Number(style.fontWeight) >= 700);
          if (ratio < (large ? 3 : 4.5)) found.push(`${e.tagName.toLowerCase()}.${e.getAttribute('class') || ''} "${e.textContent.trim().slice(0, 20)}" ${ratio.toFixed(2)}`);
        }
        return found;
      });
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
      assert.deepEqual(low, []);
    });
  }

  test('with --watch: marks the rules matched, filters by is:watch and watch:NAME, exports the marks', async () => {
    const rules = path.join(workDir, 'watch.txt');
    fs.writeFileSync(rules, 'van: --party=3300411\nMail: --body=email\n');
    const watched = writePage(CAPTURE, 'watched.html', ['--watch', rules]).url;
    const wjson = varnok(['--json', '--watch', rules, CAPTURE]).out.toString('latin1').trim().split('\n').map((l) => JSON.parse(l));
    const linesWith = (keep) => wjson.filter(keep).map((p) => p.line);
    await page.goto(watched, { waitUntil: 'load' });
    await settled(page);
    const cases = [
      ['is:watch', (p) => p.watch.length > 0, ['--watch-only']],
      ['watch:van', (p) => p.watch.includes('van'), ['--party=3300411']],
      ['watch:mail -watch:van', (p) => p.watch.includes('Mail') && !p.watch.includes('van'), null],
      ['-is:watch', (p) => p.watch.length === 0, null],
    ];
    for (const [query, keep, options] of cases) {
      await typeFilter(query);
      assert.deepEqual(await rows(query), linesWith(keep), query);
      assert.equal(await page.$eval('#varnok-filter-problem', (p) => p.hidden), true, `a problem with ${query}`);
      if (options) {
        const args = ['--watch', rules, ...options, CAPTURE];
        assert.equal(await exported(browser, page, 'json'), varnok(['--json', ...args]).out.toString('latin1'), `JSON of ${query}`);
        assert.equal(await exported(browser, page, 'csv'), varnok(['--csv', ...args]).out.toString('latin1'), `CSV of ${query}`);
      }
    }
    await typeFilter('watch:van');
    const marks = await page.$$eval('#varnok-list .row .mark.watch', (ms) => ms.map((m) => m.textContent));
    assert.ok(marks.length > 0 && marks.every((m) => m === 'van' || m === 'Mail'), `marks ${marks}`);
    await typeFilter('watch:"no such"');
    assert.equal(await page.$eval('#varnok-filter-problem', (p) => p.hidden), false, 'a name that cannot be a rule');
  });

  test('says nothing on the console and asks for nothing outside the file', () => {
    assert.deepEqual(problems, []);
  });
});
