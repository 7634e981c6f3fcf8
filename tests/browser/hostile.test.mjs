// Pages of hostile captures: subjects, addresses, bodies and a file name
// that hold markup, script, quotes, control bytes, bytes that are not UTF-8
// and very long fields. No script of theirs may run (a canary stays unset),
// the page keeps its shape, and every field is shown as text.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { VARNOK, calendar, covered, drawn, email, exported, launch, openPage, packet, settled, workDir } from './lib.mjs';

// Each would set window.pwned if it ever ran as script or markup.
const SCRIPT_END = '</script><script>window.pwned=1</script>';
const IMG = '<img src=x onerror="window.pwned=2">';
const QUOTES = `"'><svg onload=window.pwned=3>`;
const COMMENT = '<!--<script>window.pwned=4</script>';
const CONTROLS = '\x1b[31mred\x07\x08\x7f\x9b2J\r\nend\\';
const NOT_UTF8 = '\xc3\x28\xff\xfe\xe2\x80\xa8\xed\xa0\x80';
const LONG = (SCRIPT_END + IMG).repeat(10).slice(0, 255);

const packets = [
  // The addressee's frame: the e-mail has a source.
  { man: 800, sender: 700, addressee: 800, type: 4, id: 1,
    body: email({ source: SCRIPT_END, destination: IMG, to: QUOTES, from: CONTROLS, subject: NOT_UTF8 + COMMENT, text: LONG }) },
  { man: 700, sender: 700, addressee: 900, type: 4, id: 2,
    // A backslash before a "<", and the text of the "<" escape itself:
    // the export takes back only the page's own escapes.
    body: email({ destination: '1', type: 0x64, to: LONG, from: LONG, subject: LONG, text: SCRIPT_END + '\\<\\u003c\\\\u003c' }) },
  { man: 700, id: 3, type: 4, body: calendar(QUOTES, `BEGIN:VCALENDAR\r\nSUMMARY:${SCRIPT_END}${NOT_UTF8}\r\nEND:VCALENDAR\r\n`) },
  { man: 700, id: 4, body: [...Buffer.from(SCRIPT_END + COMMENT + IMG + NOT_UTF8, 'latin1')], badCrc: true },
];
// The file name holds markup (no "/", which no file name can), quotes, a
// control byte and a byte that is not UTF-8, as a shell can give it.
const NAME_BYTES = Buffer.concat([Buffer.from(`cap <script>window.pwned=5 "q" 'a' &amp; ${IMG} <svg onload=window.pwned=6> \x1b[2J `),
  Buffer.from([0xff]), Buffer.from('.txt')]);

// Text as the page shows it: bytes as Latin-1 characters, control
// characters as \xNN and a backslash doubled, as on a terminal.
const shown = (s) => s.replace(/[\x00-\x1f\x7f-\x9f\\]/g,
  (c) => (c === '\\' ? '\\\\' : '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0')));
// A text field ends at its first zero byte.
const field = (s) => s.split('\0')[0];

let browser;
let page;
let problems;
let html;
let json;
let name;
let csv;
let jsonBytes;
before(async () => {
  const dir = fs.mkdtempSync(path.join(workDir, 'hostile-'));
  const capture = Buffer.concat([Buffer.from(dir + '/'), NAME_BYTES]);
  // Last, a packet whose body line is short: the rest of its block is
  // what the line before left, so it has leftover bytes.
  fs.writeFileSync(capture, packets.map(packet).join('') + packet({ man: 700, id: 5, body: [...Buffer.from('x'.repeat(18))] })
    .replace(/\n([0-9A-F]{36})\n\n$/, (m, line) => `\n${line.slice(0, 10)}\n\n`));
  // The path goes through a shell so that its bytes arrive as they are.
  const run = (option) => execFileSync('bash', ['-c', `exec "$0" ${option} "$(printf '%s' "$1" | base64 -d)"`, VARNOK,
    capture.toString('base64')], { maxBuffer: 1 << 28 });
  html = run('--html');
  csv = run('--csv');
  jsonBytes = run('--json');
  json = jsonBytes.toString().trim().split('\n').map((l) => JSON.parse(l));
  name = Buffer.concat([Buffer.from(dir + '/'), NAME_BYTES]);
  const file = path.join(workDir, 'hostile.html');
  fs.writeFileSync(file, html);
  browser = await launch();
  ({ page, problems } = await openPage(browser, 'file://' + file));
});
after(async () => browser && browser.close());

describe('a hostile capture', () => {
  test('runs none of its script and keeps the page whole', async () => {
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    const shape = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => s.id || s.type || 'page'),
      foreign: document.querySelectorAll('img, svg[onload], iframe, object, embed').length,
      summary: !!document.getElementById('varnok-summary'),
    }));
    const rows = await drawn(page);
    assert.deepEqual(shape.scripts, ['varnok-fields', 'varnok-kinds', 'page', 'varnok-packets']);
    assert.equal(shape.foreign, 0);
    assert.deepEqual(rows.lines, json.map((p) => p.line));
    assert.deepEqual(rows.overlaps, []);
    assert.ok(shape.summary);
  });

  test('embeds its JSON escaped, as the same JSON that --json writes', async () => {
    const text = html.toString('latin1');
    const open = 'id="varnok-packets" class="varnok-packets">';
    const data = text.slice(text.indexOf(open) + open.length, text.indexOf('</script>', text.indexOf(open)));
    assert.ok(!data.includes('<'), 'no "<" in the embedded JSON');
    assert.ok(!/\u2028|\u2029|\xe2\x80[\xa8\xa9]/.test(data));
    assert.deepEqual(await page.evaluate(() => JSON.parse(document.getElementById('varnok-packets').textContent)), json);
  });

  test('shows the file name as text, its control and stray bytes as \\xNN', async () => {
    // Valid UTF-8 as it is, every other byte and each control as \xNN.
    const expected = name.toString('latin1').replace(/[\x00-\x1f\x7f\xff]/g,
      (c) => '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0'));
    assert.equal(await page.$eval('#varnok-capture', (e) => e.textContent), expected);
    assert.equal(await page.title(), expected + ' \u2014 varnok');
  });

  test('shows every field as text, in the row and in the open row', async () => {
    const row = (line) => page.$eval(`#varnok-list .row[data-line="${line}"]`, (r) => [...r.children].map((c) => c.textContent));
    const first = json[0];
    assert.equal((await row(first.line))[6], shown(field(NOT_UTF8 + COMMENT)));
    await page.click(`#varnok-list .row[data-line="${first.line}"]`);
    await settled(page);
    assert.deepEqual(await covered(page), []);
    assert.deepEqual((await drawn(page)).overlaps, []);
    const pairs = await page.$eval('#varnok-list .detail', (d) =>
      Object.fromEntries([...d.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(pairs['Source MAN'], shown(SCRIPT_END));
    assert.equal(pairs['Destination MAN'], shown(IMG));
    assert.equal(pairs.To, shown(QUOTES));
    assert.equal(pairs.From, shown(CONTROLS));
    assert.equal(pairs.Subject, shown(NOT_UTF8 + COMMENT));
    assert.equal(pairs.Body, shown(LONG));
    assert.equal(LONG.length, 255);

    const second = json[1];
    assert.equal((await row(second.line))[6], shown(LONG));
    const last = json[3];
    assert.match((await row(last.line))[6], /^<\/script><script>window\.pwned=1<\/script><!--<script>/);
    assert.match((await row(last.line))[7], /bad CRC/);
  });

  test('marks a packet with leftover bytes, and shows how many when open', async () => {
    const short = json[4];
    assert.ok(short.leftover_bytes > 0, `leftover_bytes ${short.leftover_bytes}`);
    assert.ok(json.slice(0, 4).every((p) => p.leftover_bytes === 0));
    const marks = await page.$eval(`#varnok-list .row[data-line="${short.line}"]`, (r) => r.children[7].textContent);
    assert.equal(marks, `leftover ${short.leftover_bytes}`);
    await page.click(`#varnok-list .row[data-line="${short.line}"]`);
    const pairs = await page.$eval('#varnok-list .detail', (d) =>
      Object.fromEntries([...d.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(pairs['Leftover bytes'], String(short.leftover_bytes));
    await page.click(`#varnok-list .row[data-line="${short.line}"]`);
    await page.type('#varnok-filter', 'leftover');
    await settled(page);
    assert.deepEqual((await drawn(page)).lines, [short.line]);
    await page.click('#varnok-filter', { count: 3 });
    await page.keyboard.press('Backspace');
    await settled(page);
  });

  test('filters on hostile text as on any other', async () => {
    await page.type('#varnok-filter', '<svg onload');
    await settled(page);
    const rows = await drawn(page);
    assert.deepEqual(rows.lines, [json[0].line, json[2].line]);
    assert.deepEqual(rows.overlaps, []);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  test('exports its rows as --json and --csv write them, byte for byte', async () => {
    await page.click('#varnok-filter', { count: 3 });
    await page.keyboard.press('Backspace');
    await settled(page);
    assert.deepEqual((await drawn(page)).lines, json.map((p) => p.line));
    assert.equal(await exported(browser, page, 'json'), jsonBytes.toString('latin1'));
    assert.equal(await exported(browser, page, 'csv'), csv.toString('latin1'));
  });

  test('says nothing on the console and asks for nothing outside the file', () => {
    assert.deepEqual(problems, []);
  });
});
