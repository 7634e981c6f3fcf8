'use strict';
// The packet list of a varnok page: the packets come from the JSON arrays
// in the elements .varnok-packets, which, joined in order, hold exactly what
// --json writes for each. Only the rows in view are in the document; a row
// opens (click, Enter or Space) into every decoded field and the body's dump
// rows as the text report has them.
(() => {
  const doc = document;
  // Each array is written one object a line: "[", each object with a line
  // feed after it and a comma before all but the first, then "]". Strings
  // escape their line feeds, so "\n," stands only between two objects: each
  // is found, and parsed when it is first needed, without parsing the rest.
  // A large page has several arrays, each a string well under the
  // browser's limit for one. The script stands before them: it takes each
  // as the browser has read it whole, and shows the first rows while the
  // rest of the page is still read.
  const texts = [];
  let part = [];  // per packet: its array
  let begin = [];  // and where it starts there
  let total = 0;
  const grow = (n) => {
    // A page that grows while open (the served one) may come to hold more
    // arrays than two bytes number.
    const wide = texts.length > 0xffff;
    if (n <= part.length && (!wide || part instanceof Uint32Array)) return;
    const size = Math.max(n, 2 * part.length, 1024);
    const p = wide ? new Uint32Array(size) : new Uint16Array(size);
    p.set(part);
    const b = new Uint32Array(size);
    b.set(begin);
    part = p;
    begin = b;
  };
  const addText = (data) => {
    if (data.length <= 2) return;
    const t = texts.push(data) - 1;
    const add = (at) => {
      grow(total + 1);
      part[total] = t;
      begin[total++] = at;
    };
    add(1);
    for (let k = data.indexOf('\n,'); k >= 0; k = data.indexOf('\n,', k + 2)) add(k + 2);
  };
  const elements = doc.getElementsByClassName('varnok-packets');
  let taken = 0;
  let loading = true;  // until the browser has read the whole page
  // The elements read whole: each that something follows, and all once
  // the page is read. True once it is.
  const takeParts = () => {
    const read = doc.readyState !== 'loading';
    while (taken < elements.length && (read || elements[taken].nextSibling !== null)) addText(elements[taken++].textContent);
    return read;
  };
  takeParts();
  // A packet's object as it stands in the page, with its line feed.
  const objectText = (i) => {
    const data = texts[part[i]];
    return data.slice(begin[i], i + 1 < total && part[i + 1] === part[i] ? begin[i + 1] - 1 : data.length - 1);
  };
  // The objects last parsed, for the rows drawn and the one open: a
  // million of them kept would fill the script's heap, and its collector
  // would then take most of the time of each filter.
  const PARSED_KEPT = 4096;
  const parsed = new Map();
  const packet = (i) => {
    let p = parsed.get(i);
    if (p === undefined) {
      p = JSON.parse(objectText(i));
      if (parsed.size >= PARSED_KEPT) parsed.delete(parsed.keys().next().value);
      parsed.set(i, p);
    }
    return p;
  };
  const fields = JSON.parse(doc.getElementById('varnok-fields').textContent);
  // The body classes and their names, from the tool's one table: an
  // e-mail's class is its message_type.
  const kinds = new Map(JSON.parse(doc.getElementById('varnok-kinds').textContent)
    .map((k) => [k.sort === null ? k.kind : k.kind + '/' + k.sort, k]));
  const kindOf = (b) => kinds.get(b.message_type === undefined ? b.kind : b.kind + '/' + b.message_type);
  const list = doc.getElementById('varnok-list');
  const OVERSCAN = 8;

  const make = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // Control characters as the text report shows them on a terminal.
  const shown = (s) => s.replace(/[\x00-\x1f\x7f-\x9f\\]/g,
    (c) => (c === '\\' ? '\\\\' : '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0')));
  // The same, keeping line breaks and tabs, for the calendar's text.
  const shownLines = (s) => s.replace(/\r\n/g, '\n').replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f\\]/g,
    (c) => (c === '\\' ? '\\\\' : '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0')));

  const HEX = new Int8Array(128).fill(-1);
  for (let i = 0; i < 16; i++) HEX['0123456789ABCDEF'.charCodeAt(i)] = i;
  const byteAt = (hex, i) => (HEX[hex.charCodeAt(2 * i)] << 4) | HEX[hex.charCodeAt(2 * i + 1)];

  // The text report's dump rows: 18 bytes a row, hex pairs with a second
  // blank after the ninth, the characters from column 57, '.' for bytes
  // outside 0x20-0x7F.
  const dumpRows = (hex) => {
    const rows = [];
    const n = hex.length >> 1;
    for (let start = 0; start < n; start += 18) {
      let h = '';
      let c = '';
      for (let i = start; i < n && i < start + 18; i++) {
        if (i > start) h += i - start === 9 ? '  ' : ' ';
        h += hex.substr(2 * i, 2);
        const v = byteAt(hex, i);
        c += v >= 0x20 && v <= 0x7f ? String.fromCharCode(v) : '.';
      }
      rows.push(h.padEnd(57, ' ') + c);
    }
    return rows;
  };

  // The dump rows as their text, in parts that a narrow screen puts on
  // lines of their own: the first nine bytes, the other nine, the
  // characters.
  const dumpElement = (hex) => {
    const pre = make('pre', 'dump');
    const rows = dumpRows(hex);
    rows.forEach((r, k) => {
      const end = k + 1 < rows.length ? '\n' : '';
      pre.append(make('span', 'bytes', r.slice(0, 26)), make('span', 'bytes more', r.slice(26, 57)),
        make('span', 'chars', r.slice(57) + end));
    });
    return pre;
  };

  // The printable characters of a body, runs of anything else as one blank.
  const printable = (hex, max) => {
    let s = '';
    const n = hex.length >> 1;
    for (let i = 0; i < n && s.length < max; i++) {
      const v = byteAt(hex, i);
      if (v >= 0x20 && v < 0x7f) s += String.fromCharCode(v);
      else if (s !== '' && s[s.length - 1] !== ' ') s += ' ';
    }
    return s.trim();
  };

  // A calendar's text without the zero bytes that pad its last block.
  const calendarText = (b) => b.text.replace(/\0+$/, '');
  const kindLabel = (b) => kindOf(b).label;
  const typeClass = (p) => 't' + (p.type_code >= 1 && p.type_code <= 4 ? p.type_code : 0);

  const previews = new Array(total);
  const preview = (i) => {
    let s = previews[i];
    if (s === undefined) {
      const b = packet(i).body;
      if (b.kind === 'email' && b.subject != null) s = shown(b.subject);
      else if (b.kind === 'icalendar') s = shown(calendarText(b)).replace(/(\\x0[da])+/g, ' ').slice(0, 120);
      else s = printable(b.hex, 120);
      previews[i] = s;
    }
    return s;
  };

  // The watch rules a packet matched (with --watch; none without it).
  const watched = (p) => (Array.isArray(p.watch) ? p.watch : []);
  const marks = (p) => (watched(p).length > 0 ? 8 : 0) + (p.repeat ? 4 : 0) + (p.bad_crc ? 2 : 0) + (p.leftover_bytes > 0 ? 1 : 0);

  // ---- what the filter and the sort ask of each packet, taken from it
  // when it is indexed (below): numbers in typed arrays, a few texts ----
  let room = 0;
  let LINE = new Float64Array(0);
  let MAN = new Uint32Array(0);
  let SENDER = new Uint32Array(0);
  let ADDRESSEE = new Uint32Array(0);
  let TYPE = new Uint8Array(0);
  let MARKS = new Uint8Array(0);  // as marks() gives them
  let KIND = new Uint8Array(0);  // its place in kindList
  let MINUTE = new Int32Array(0);  // the stamp's minute from 1970 plus 2^30; 0 for none
  const TIMES = [];  // the stamp as the JSON has it, or ''
  const SUBJECTS = [];  // an e-mail's subject in lower case; else none
  const WATCHES = [];  // the watch rules matched, in lower case, where any
  const kindList = [...kinds.values()];
  const typeNames = new Map();  // type code -> its name in lower case
  const roomFor = (n) => {
    if (n <= room) return;
    room = Math.max(n, 2 * room, 1024);
    const regrown = (a) => {
      const b = new a.constructor(room);
      b.set(a);
      return b;
    };
    LINE = regrown(LINE);
    MAN = regrown(MAN);
    SENDER = regrown(SENDER);
    ADDRESSEE = regrown(ADDRESSEE);
    TYPE = regrown(TYPE);
    MARKS = regrown(MARKS);
    KIND = regrown(KIND);
    MINUTE = regrown(MINUTE);
  };
  // The stamps have minutes only (see the Time column): the minute orders
  // them as their text does.
  const minuteOf = (t) => (t.length < 16 ? 0 : 1073741824 + Date.UTC(+t.slice(0, 4), +t.slice(5, 7) - 1, +t.slice(8, 10),
    +t.slice(11, 13), +t.slice(14, 16)) / 60000);
  const takeFacts = (p, i) => {
    roomFor(i + 1);
    LINE[i] = p.line;
    MAN[i] = p.man;
    SENDER[i] = p.sender;
    ADDRESSEE[i] = p.addressee;
    TYPE[i] = p.type_code;
    MARKS[i] = marks(p);
    KIND[i] = kindList.indexOf(kindOf(p.body));
    TIMES[i] = p.time || '';
    MINUTE[i] = minuteOf(TIMES[i]);
    if (typeof p.body.subject === 'string') SUBJECTS[i] = p.body.subject.toLowerCase();
    if (watched(p).length > 0) WATCHES[i] = watched(p).map((n) => n.toLowerCase());
    if (!typeNames.has(p.type_code)) typeNames.set(p.type_code, p.type.toLowerCase());
  };

  // Each column's sort key is of the packet's index, once it is indexed;
  // rank, where a column has one, is a whole number from 0 below 2^31
  // that orders as its key does (a faster sort).
  const labelRank = kindList.map((k) => kindList.filter((o) => o.label < k.label).length);
  const COLUMNS = [
    { title: 'Line', num: true, key: (i) => LINE[i], rank: (i) => LINE[i], text: (p) => String(p.line) },
    // The stamps have minutes only: seconds, where the JSON gives them, are 00.
    // The year in a part of its own, which a narrow screen leaves out.
    { title: 'Time', key: (i) => TIMES[i], rank: (i) => MINUTE[i], text: (p) => (p.time ? p.time.slice(0, 16).replace('T', ' ') : 'N/A'),
      fill: (cell, text) => {
        if (text.length < 16) return false;
        const year = make('span', 'year', text.slice(0, 5));
        cell.replaceChildren(year, text.slice(5));
        return true;
      } },
    { title: 'MAN', num: true, key: (i) => MAN[i], rank: (i) => MAN[i], text: (p) => String(p.man) },
    { title: 'Sender \u2192 Addressee', key: (i) => SENDER[i] * 16777216 + ADDRESSEE[i],
      text: (p) => p.sender + ' \u2192 ' + p.addressee },
    { title: 'Type', key: (i) => TYPE[i], rank: (i) => TYPE[i], text: (p) => p.type },
    { title: 'Body', key: (i) => kindList[KIND[i]].label, rank: (i) => labelRank[KIND[i]], text: (p) => kindLabel(p.body) },
    { title: 'Preview', key: (i) => preview(i), text: (p, i) => preview(i) },
    { title: 'Marks', key: (i) => MARKS[i], rank: (i) => MARKS[i], text: null },
  ];

  // ---- the search text of each packet: made in idle time after the first
  // rows are drawn, and at the latest at the first search ----
  const latin1 = new TextDecoder('latin1');
  let scratch = new Uint8Array(4096);
  // Every printable character of a body, runs of anything else as one blank.
  const allPrintable = (hex) => {
    const n = hex.length >> 1;
    if (scratch.length < n) scratch = new Uint8Array(n);
    let k = 0;
    let blank = true;
    for (let i = 0; i < n; i++) {
      const v = byteAt(hex, i);
      if (v >= 0x20 && v < 0x7f) {
        scratch[k++] = v;
        blank = false;
      } else if (!blank) {
        scratch[k++] = 0x20;
        blank = true;
      }
    }
    return latin1.decode(scratch.subarray(0, k));
  };
  const haystack = (p) => {
    const b = p.body;
    // The body kind as the options name it (email) and as the page does
    // (e-mail), and every mark as the row shows it.
    const parts = [p.man, p.sender, p.addressee, p.type, b.kind, kindLabel(b), p.time || ''];
    if (p.repeat) parts.push('repeat');
    if (p.bad_crc) parts.push('bad crc');
    if (p.leftover_bytes > 0) parts.push('leftover ' + p.leftover_bytes);
    parts.push(...watched(p));
    if (b.kind === 'email') parts.push(b.source || '', b.destination, b.to || '', b.from || '', b.subject || '', b.text || '');
    if (b.kind === 'icalendar') parts.push(b.destination, b.text);
    if (b.hex) parts.push(allPrintable(b.hex));
    return parts.join('\n').toLowerCase();
  };
  const haystacks = new Array(total);
  let indexed = 0;
  // The packets between each two parties, either way: lower MAN, higher
  // MAN -> [lower to higher, higher to lower], counted with the index.
  const pairs = new Map();
  const countPair = (sender, addressee, by = 1) => {
    const key = Math.min(sender, addressee) * 16777216 + Math.max(sender, addressee);
    let n = pairs.get(key);
    if (!n) pairs.set(key, (n = [0, 0]));
    n[sender <= addressee ? 0 : 1] += by;
    if (n[0] + n[1] === 0) pairs.delete(key);
  };
  let onIndexed = () => {};
  const indexUpTo = (end) => {
    const was = indexed;
    for (; indexed < end; indexed++) {
      // Parsed afresh, not kept: the rows drawn keep theirs.
      const p = parsed.get(indexed) || JSON.parse(objectText(indexed));
      takeFacts(p, indexed);
      haystacks[indexed] = haystack(p);
      countPair(p.sender, p.addressee);
    }
    if (indexed === total && was < total && !loading) onIndexed();
  };
  const idle = window.requestIdleCallback || ((fn) => setTimeout(() => fn({ timeRemaining: () => 8 }), 50));
  let indexing = false;
  const indexWhenIdle = (deadline) => {
    while (indexed < total && deadline.timeRemaining() > 2) indexUpTo(Math.min(total, indexed + 200));
    indexing = indexed < total;
    if (indexing) idle(indexWhenIdle);
  };
  const indexLater = () => {
    if (indexing) return;
    indexing = true;
    idle(indexWhenIdle);
  };

  // ---- the filter's language: free words search every text field, a
  // term field:value (the value in quotes where it has blanks) one field,
  // and "-" before either leaves out what it matches; all must hold ----
  const numberOf = (v) => (/^\d{1,8}$/.test(v) ? Number(v) : null);
  // A time as the JSON gives it, from YYYY-MM-DD, YYYY-MM-DDTHH:MM or
  // YYYY-MM-DDTHH:MM:SS; a date or a minute stands for its first second
  // after: and its last before:, as for --since and --until.
  const timeOf = (v, last) => {
    const m = /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2})(:\d{2})?)?$/.exec(v);
    return m ? m[1] + 'T' + (m[2] || (last ? '23:59' : '00:00')) + (m[3] || (last ? ':59' : ':00')) : null;
  };
  const address = (test) => (v) => {
    const n = numberOf(v);
    return n === null ? null : (i) => test(i, n);
  };
  const FIELDS = {
    sender: address((i, n) => SENDER[i] === n),
    addressee: address((i, n) => ADDRESSEE[i] === n),
    man: address((i, n) => MAN[i] === n),
    party: address((i, n) => SENDER[i] === n || ADDRESSEE[i] === n),
    type: (v) => {
      const n = numberOf(v);
      if (n !== null) return (i) => TYPE[i] === n;
      const t = v.toLowerCase().replace(/[-_]/g, ' ');
      return ['text', 'data', 'status', 'hp data', 'unknown'].includes(t) ? (i) => typeNames.get(TYPE[i]) === t : null;
    },
    // Of the body classes (kindList), the ones a name takes in.
    body: (v) => {
      const t = v.toLowerCase() === 'e-mail' ? 'email' : v.toLowerCase();
      const taken = kindList.map((k) => k.kind === t || k.sort === t);
      return taken.includes(true) ? (i) => taken[KIND[i]] : null;
    },
    subject: (v) => {
      const t = v.toLowerCase();
      return (i) => SUBJECTS[i] !== undefined && SUBJECTS[i].includes(t);
    },
    is: (v) => {
      const bit = { repeat: 4, bad: 2, leftover: 1, watch: 8 }[v.toLowerCase()];
      return bit ? (i) => (MARKS[i] & bit) !== 0 : null;
    },
    // A watch rule by its name, in any case.
    watch: (v) => {
      const t = v.toLowerCase();
      return /^[a-z0-9_-]{1,32}$/.test(t) ? (i) => WATCHES[i] !== undefined && WATCHES[i].includes(t) : null;
    },
    after: (v) => {
      const t = timeOf(v, false);
      return t === null ? null : (i) => TIMES[i] !== '' && TIMES[i] >= t;
    },
    before: (v) => {
      const t = timeOf(v, true);
      return t === null ? null : (i) => TIMES[i] !== '' && TIMES[i] <= t;
    },
  };
  const TOKEN = /(-?)(?:([A-Za-z]+):)?(?:"([^"]*)"?|([^\s"]+))/g;
  // The tests of a query, its free words, and what in it is not understood.
  const parseQuery = (text) => {
    const tests = [];
    const problems = [];
    for (const m of text.matchAll(TOKEN)) {
      const not = m[1] === '-';
      const name = m[2] && m[2].toLowerCase();
      const value = m[3] !== undefined ? m[3] : m[4];
      let test = null;
      if (name && Object.hasOwn(FIELDS, name)) {
        test = FIELDS[name](value);
        if (!test) problems.push(`"${value}" is no value of ${name}:`);
      } else {
        if (name) problems.push(`no field ${name}: (there are ${Object.keys(FIELDS).join(', ')}); searched as text`);
        const word = ((m[2] ? m[2] + ':' : '') + value).toLowerCase();
        if (word !== '') test = (i) => haystacks[i].includes(word);
      }
      if (test) tests.push(not ? (i) => !test(i) : test);
    }
    return { tests, problems };
  };

  // ---- the list's parts ----
  const toolbar = make('div', 'toolbar');
  const filter = make('input');
  filter.type = 'search';
  filter.id = 'varnok-filter';
  filter.placeholder = 'Filter: words, or sender: addressee: party: man: type: body: subject: is: after: before:';
  filter.setAttribute('aria-label', 'Filter the packets');
  filter.spellcheck = false;
  filter.setAttribute('aria-describedby', 'varnok-filter-problem');
  const count = make('span', 'count');
  count.setAttribute('aria-live', 'polite');
  const exportJson = make('button', 'export', 'Export JSON Lines');
  exportJson.type = 'button';
  exportJson.title = 'The rows shown, as --json writes them';
  const exportCsv = make('button', 'export csv', 'Export CSV');
  exportCsv.type = 'button';
  exportCsv.title = 'The rows shown, as --csv writes them';
  toolbar.append(filter, count, exportJson, exportCsv);
  const problem = make('p', 'problem');
  problem.id = 'varnok-filter-problem';
  problem.hidden = true;
  // The filters that the charts set, each a query of its own, with an x.
  const chipBox = make('div', 'chips');
  chipBox.setAttribute('aria-label', 'Filters from the charts');
  chipBox.hidden = true;

  const cols = make('div', 'cols');
  cols.setAttribute('role', 'row');
  const heads = COLUMNS.map((c, k) => {
    const h = make('span', c.num ? 'num' : null);
    h.setAttribute('role', 'columnheader');
    h.setAttribute('aria-sort', 'none');
    const b = make('button', null, c.title);
    b.type = 'button';
    b.dataset.column = String(k);
    h.append(b);
    cols.append(h);
    return h;
  });

  const viewport = make('div', 'viewport');
  viewport.setAttribute('role', 'rowgroup');
  viewport.tabIndex = -1;
  const spacer = make('div', 'spacer');
  const detailBox = make('div', 'detail');
  detailBox.hidden = true;
  const nothing = make('p', 'nothing', 'No packet matches.');
  nothing.hidden = true;
  spacer.append(detailBox);
  viewport.append(spacer, nothing);
  const table = make('div', 'table');
  table.setAttribute('role', 'grid');
  table.setAttribute('aria-readonly', 'true');
  table.setAttribute('aria-busy', 'true');
  table.setAttribute('aria-label', 'Packets');
  table.append(cols, viewport);
  cols.setAttribute('aria-rowindex', '1');
  list.append(toolbar, problem, chipBox, table);

  // ---- state: the order, the rows shown, the open row, the cursor ----
  const all = Array.from({ length: total }, (_, i) => i);
  let order = all;  // every packet in the current sort order
  let view = all;  // the packets that pass the filter, in that order
  let sortColumn = -1;
  let sortDir = 1;
  let open = -1;  // the packet shown open, or -1
  let openPos = -1;  // its place in view
  let openHeight = 0;
  let cursor = 0;  // place in view of the current row
  const shownRows = new Map();  // place in view -> row element
  const spare = [];

  const probe = make('div', 'row');
  probe.textContent = 'x';
  spacer.append(probe);
  const rowHeight = probe.getBoundingClientRect().height || 24;
  probe.remove();

  const topOf = (pos) => pos * rowHeight + (openPos >= 0 && pos > openPos ? openHeight : 0);
  const posAt = (y) => {
    if (openPos >= 0 && y >= (openPos + 1) * rowHeight) {
      if (y < (openPos + 1) * rowHeight + openHeight) return openPos;
      return Math.floor((y - openHeight) / rowHeight);
    }
    return Math.floor(y / rowHeight);
  };

  const fillRow = (row, pos) => {
    const i = view[pos];
    const p = packet(i);
    row.dataset.line = String(p.line);
    row.dataset.pos = String(pos);
    row.className = 'row' + (p.repeat ? ' repeat' : '') + (p.bad_crc ? ' bad' : '') + (pos === cursor ? ' cursor' : '');
    row.setAttribute('aria-expanded', i === open ? 'true' : 'false');
    row.setAttribute('aria-rowindex', String(pos + 2));
    row.tabIndex = pos === cursor ? 0 : -1;
    const cells = row.children;
    for (let k = 0; k < COLUMNS.length; k++) {
      const c = COLUMNS[k];
      if (c.text) {
        const text = c.text(p, i);
        if (!c.fill || !c.fill(cells[k], text)) cells[k].textContent = text;
        continue;
      }
      cells[k].replaceChildren();
      const add = (cls, text, title) => {
        const m = make('span', 'mark ' + cls, text);
        m.title = title;
        cells[k].append(m);
      };
      if (p.repeat) add('repeat', 'repeat', 'heard before: the text report shows only its body');
      if (p.bad_crc) add('bad', 'bad CRC', 'a line of it carried the receiver\u2019s bad-CRC marker');
      if (p.leftover_bytes > 0) add('leftover', 'leftover ' + p.leftover_bytes, 'bytes taken from outside its own lines');
      for (const n of watched(p)) add('watch', n, 'matched the watch rule ' + n);
    }
    row.style.top = topOf(pos) + 'px';
  };

  const newRow = () => {
    const row = make('div', 'row');
    row.setAttribute('role', 'row');
    for (const c of COLUMNS) {
      const cell = make('span', c.num ? 'num' : null);
      cell.setAttribute('role', 'gridcell');
      row.append(cell);
    }
    // The browser notes when the first row is painted (Element Timing).
    if (spare.length === 0 && shownRows.size === 0) row.firstChild.setAttribute('elementtiming', 'varnok-first-row');
    spacer.append(row);
    return row;
  };

  // The table is busy from a change until the rows for it are drawn:
  // aria-busy="false" says that what is drawn is the view as it is, for
  // screen readers and for anything that waits on the page.
  let renderQueued = false;
  let filterTimer = 0;
  const busy = () => table.setAttribute('aria-busy', 'true');
  const render = () => {
    renderQueued = false;
    const height = view.length * rowHeight + (openPos >= 0 ? openHeight : 0);
    spacer.style.height = height + 'px';
    nothing.hidden = view.length !== 0 || loading;
    const top = Math.max(0, Math.min(viewport.scrollTop, height - viewport.clientHeight));
    const first = Math.max(0, posAt(top) - OVERSCAN);
    const last = Math.min(view.length - 1, posAt(top + viewport.clientHeight) + OVERSCAN);
    for (const [pos, row] of shownRows) {
      if (pos < first || pos > last) {
        shownRows.delete(pos);
        row.hidden = true;
        delete row.dataset.line;
        spare.push(row);
      }
    }
    for (let pos = first; pos <= last; pos++) {
      let row = shownRows.get(pos);
      if (!row) {
        row = spare.pop() || newRow();
        row.hidden = false;
        shownRows.set(pos, row);
        fillRow(row, pos);
      }
    }
    if (openPos >= 0) detailBox.style.top = topOf(openPos) + rowHeight + 'px';
    if (filterTimer === 0 && !renderQueued && !loading) table.setAttribute('aria-busy', 'false');
  };
  const queueRender = () => {
    if (!renderQueued) {
      renderQueued = true;
      busy();
      requestAnimationFrame(render);
    }
  };
  // Every row is filled afresh: the view or the open row changed.
  const redraw = () => {
    for (const [pos, row] of shownRows) {
      row.hidden = true;
      delete row.dataset.line;
      spare.push(row);
      shownRows.delete(pos);
    }
    render();
  };

  // ---- the open row: every decoded field and the dump rows ----
  const fieldText = (key, p) => {
    const v = p[key];
    if (key === 'flags') return v === null ? 'N/A' : v.length === 0 ? 'None' : v.join('; ');
    if (key === 'type') return p.type + ' (' + p.type_code + ')';
    if (v === null) return 'N/A';
    return String(v);
  };
  const details = (p) => {
    const box = make('div', 'sections');
    let dl = null;
    const section = (title, cls) => {
      const part = make('section', cls);
      dl = make('dl');
      part.append(make('h3', null, title), dl);
      box.append(part);
      return part;
    };
    const pair = (label, value) => dl.append(make('dt', null, label), make('dd', 'mono', value));
    for (const f of fields) {
      if (f.section) section(f.section);
      pair(f.label, fieldText(f.key, p));
    }
    section('Capture');
    pair('Line', String(p.line));
    if (p.received) pair('Received', p.received);
    pair('Repeat', p.repeat ? 'yes: heard before, the text report shows only its body' : 'no');
    pair('Bad CRC', p.bad_crc ? 'yes' : 'no');
    if (Array.isArray(p.watch)) pair('Watch', p.watch.length > 0 ? p.watch.join(', ') : 'none');
    if ('leftover_bytes' in p) pair('Leftover bytes', String(p.leftover_bytes));
    const body = section('Mobitex Packet (MPAK) Body', 'wide');
    const b = p.body;
    const hex = b.hex;
    if (b.kind === 'email') {
      if (b.source !== null) pair('Source MAN', shown(b.source));
      pair('Destination MAN', shown(b.destination));
      pair('Message Type', kindOf(b).message_type + ', type byte ' + b.message_type_code);
      if (b.message_type !== 'encrypted') {
        pair('To', shown(b.to));
        pair('From', shown(b.from));
        pair('Subject', shown(b.subject));
        pair('Body', b.text === null ? 'N/A' : shown(b.text));
      }
    } else if (b.kind === 'icalendar') {
      pair('Destination MAN', shown(b.destination));
      pair('Message Type', kindOf(b).message_type);
      body.append(make('pre', 'text', shownLines(calendarText(b))));
    } else {
      pair('Body', 'dump, ' + (hex.length >> 1) + ' bytes');
    }
    if (hex !== undefined) body.append(dumpElement(hex));
    return box;
  };

  const openRow = (i) => {
    open = open === i ? -1 : i;
    openPos = open < 0 ? -1 : view.indexOf(open);
    detailBox.replaceChildren();
    detailBox.hidden = openPos < 0;
    openHeight = 0;
    if (openPos >= 0) {
      detailBox.append(details(packet(open)));
      detailBox.style.top = topOf(openPos) + rowHeight + 'px';
      openHeight = detailBox.getBoundingClientRect().height;
    }
    redraw();
  };
  // The open row's height changes with the width, and once the fonts are
  // in: the rows below it move with it.
  new ResizeObserver(() => {
    if (openPos < 0) return;
    const h = detailBox.getBoundingClientRect().height;
    if (h === openHeight) return;
    openHeight = h;
    queueRender();
  }).observe(detailBox);

  // ---- the view: filter and sort ----
  let chips = [];
  const setView = () => {
    const typed = parseQuery(filter.value);
    const tests = [...chips.flatMap((c) => parseQuery(c).tests), ...typed.tests];
    problem.textContent = typed.problems.join('; ');
    problem.hidden = typed.problems.length === 0;
    chipBox.replaceChildren(...chips.map((c) => {
      const chip = make('span', 'chip', c);
      const x = make('button', null, '\u00d7');
      x.type = 'button';
      x.dataset.chip = c;
      x.setAttribute('aria-label', 'Remove the filter ' + c);
      chip.append(x);
      return chip;
    }));
    chipBox.hidden = chips.length === 0;
    if (tests.length === 0) {
      view = order;
    } else {
      indexUpTo(total);
      view = tests.length === 1 ? order.filter((i) => tests[0](i)) : order.filter((i) => tests.every((t) => t(i)));
    }
    openPos = open < 0 ? -1 : view.indexOf(open);
    detailBox.hidden = openPos < 0;
    cursor = 0;
    viewport.scrollTop = 0;
    showCount();
    redraw();
  };
  const showCount = () => {
    table.setAttribute('aria-rowcount', String(view.length + 1));
    count.textContent = (view.length === total
      ? total + (total === 1 ? ' packet' : ' packets')
      : view.length + ' of ' + total + ' packets') + (loading ? ' so far' : '');
  };

  // Every packet by a rank, ties in the order of the page: the rank and
  // the index in one number, sorted as numbers are, without a comparison
  // function. Null where a rank or the index does not fit.
  const rankSort = (rank, dir) => {
    const SHIFT = 4194304;  // 2^22: rank * SHIFT + index below 2^53
    if (!rank || total > SHIFT) return null;
    const packed = new Float64Array(total);
    for (let i = 0; i < total; i++) {
      const r = rank(i);
      if (!(r >= 0 && r <= 2147483647)) return null;
      packed[i] = (dir > 0 ? r : 2147483647 - r) * SHIFT + i;
    }
    packed.sort();
    return Array.from(packed, (v) => v % SHIFT);
  };
  const sortBy = (k, dir = sortColumn === k ? -sortDir : 1) => {
    sortDir = dir;
    sortColumn = k;
    if (k < 0) {
      order = all;
      heads.forEach((h) => h.setAttribute('aria-sort', 'none'));
      setView();
      return;
    }
    indexUpTo(total);
    order = rankSort(COLUMNS[k].rank, sortDir);
    if (order === null) {
      const keys = all.map(COLUMNS[k].key);
      order = all.slice().sort((a, b) => (keys[a] < keys[b] ? -sortDir : keys[a] > keys[b] ? sortDir : a - b));
    }
    heads.forEach((h, j) => h.setAttribute('aria-sort', j !== k ? 'none' : sortDir > 0 ? 'ascending' : 'descending'));
    setView();
  };

  // ---- the state in the URL's fragment: the filter, the charts'
  // filters, the sort and the open packet, so that a reload or a copied
  // link shows the same view; each change is a step of the history ----
  const stateText = () => {
    const s = new URLSearchParams();
    if (filter.value !== '') s.set('q', filter.value);
    for (const c of chips) s.append('f', c);
    if (sortColumn >= 0) s.set('sort', COLUMNS[sortColumn].title.split(' ')[0].toLowerCase() + (sortDir > 0 ? '' : '-'));
    if (open >= 0) s.set('open', String(packet(open).line));
    return s.toString();
  };
  // Typing is one step: a typed change within a second of the last one
  // replaces it.
  let typedAt = -Infinity;
  const remember = (typed = false) => {
    const text = stateText();
    const now = performance.now();
    if (text !== location.hash.slice(1)) {
      if (typed && now - typedAt < 1000) history.replaceState(null, '', '#' + text);
      else history.pushState(null, '', '#' + text);
    }
    typedAt = typed ? now : -Infinity;
  };
  const restore = () => {
    const s = new URLSearchParams(location.hash.slice(1));
    filter.value = s.get('q') || '';
    chips = s.getAll('f');
    const sort = /^([a-z]+)(-?)$/.exec(s.get('sort') || '');
    const k = sort ? COLUMNS.findIndex((c) => c.title.split(' ')[0].toLowerCase() === sort[1]) : -1;
    if (open >= 0) openRow(open);
    sortBy(k, sort && sort[2] === '-' ? -1 : 1);
    const line = Number(s.get('open'));
    const pos = line ? view.findIndex((i) => (i < indexed ? LINE[i] : packet(i).line) === line) : -1;
    if (pos >= 0) {
      cursor = pos;
      openRow(view[pos]);
    }
  };
  window.addEventListener('popstate', restore);

  const toggleChip = (c) => {
    chips = chips.includes(c) ? chips.filter((x) => x !== c) : [...chips, c];
    setView();
    remember();
  };
  chipBox.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-chip]');
    if (b) toggleChip(b.dataset.chip);
  });

  filter.addEventListener('input', () => {
    clearTimeout(filterTimer);
    busy();
    filterTimer = setTimeout(() => {
      filterTimer = 0;
      setView();
      remember(true);
    }, total > 20000 ? 40 : 0);
  });
  cols.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    sortBy(Number(b.dataset.column));
    remember();
  });

  // ---- the charts as ways into the list: a bar filters the list (a
  // second click takes it off), a drag across the time chart a range ----
  // The summary comes after the packets: it is taken once the page is
  // read, and put before the list, where it is drawn, so that Tab and a
  // screen reader meet it there too.
  let summary = null;
  const withSummary = () => {
    summary = doc.getElementById('varnok-summary');
    for (const e of [doc.getElementById('varnok-read-error'), summary]) if (e) list.before(e);
    const timeChart = summary && summary.querySelector('figure.wide svg');
    // The filter a bar stands for: its own, or its time bin's.
    const barChip = (bar) => bar.dataset.filter || 'after:' + bar.dataset.from + ' before:' + bar.dataset.to;
    if (summary) {
      summary.addEventListener('click', (e) => {
        const bar = e.target.closest('rect[data-filter]');
        if (bar) toggleChip(bar.dataset.filter);
      });
      // By keyboard: each chart one stop of Tab, the arrows from bar to
      // bar (a time bin's first, where its types stack), Enter or Space a
      // click.
      for (const svg of summary.querySelectorAll('figure svg')) {
        const seen = new Set();
        const bars = [...svg.querySelectorAll('rect[data-filter], rect[data-from]')].filter((r) => {
          const c = barChip(r);
          return !seen.has(c) && seen.add(c);
        });
        if (bars.length === 0) continue;
        svg.setAttribute('role', 'group');
        bars.forEach((r, k) => {
          r.tabIndex = k === 0 ? 0 : -1;
          r.setAttribute('role', 'button');
          const title = r.querySelector('title');
          r.setAttribute('aria-label', title ? title.textContent : barChip(r));
        });
        svg.addEventListener('keydown', (e) => {
          const at = bars.indexOf(e.target);
          if (at < 0) return;
          const to = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0,
            End: bars.length - 1 }[e.key];
          if (to !== undefined) {
            const next = bars[Math.max(0, Math.min(bars.length - 1, to))];
            bars[at].tabIndex = -1;
            next.tabIndex = 0;
            next.focus();
          } else if (e.key === 'Enter' || e.key === ' ') {
            toggleChip(barChip(bars[at]));
          } else {
            return;
          }
          e.preventDefault();
        });
      }
    }
    if (timeChart) {
      const point = (e) => {
        const m = timeChart.getScreenCTM();
        return m ? new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse()).x : 0;
      };
      let from = null;
      const brush = doc.createElementNS('http://www.w3.org/2000/svg', 'rect');
      brush.setAttribute('class', 'brush');
      brush.setAttribute('y', '10');
      brush.setAttribute('height', '196');
      const span = (a, b) => {
        const lo = Math.min(a, b);
        const hi = Math.max(a, b);
        const bars = [...timeChart.querySelectorAll('rect[data-from]')].filter((r) => {
          const x = Number(r.getAttribute('x'));
          return x + Number(r.getAttribute('width')) >= lo && x <= hi;
        });
        if (bars.length === 0) return null;
        const firsts = bars.map((r) => r.dataset.from).sort();
        const lasts = bars.map((r) => r.dataset.to).sort();
        return 'after:' + firsts[0] + ' before:' + lasts[lasts.length - 1];
      };
      timeChart.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        from = point(e);
        timeChart.setPointerCapture(e.pointerId);
        brush.setAttribute('x', String(from));
        brush.setAttribute('width', '0');
        timeChart.append(brush);
        e.preventDefault();
      });
      timeChart.addEventListener('pointermove', (e) => {
        if (from === null) return;
        const x = point(e);
        brush.setAttribute('x', String(Math.min(from, x)));
        brush.setAttribute('width', String(Math.abs(x - from)));
      });
      timeChart.addEventListener('pointerup', (e) => {
        if (from === null) return;
        const x = point(e);
        const start = from;
        from = null;
        brush.remove();
        // A drag of a few units is a click: the bar under it, as elsewhere.
        if (Math.abs(x - start) < 4) {
          const under = doc.elementFromPoint(e.clientX, e.clientY);
          const bar = under && under.closest('rect[data-from]');
          if (bar) toggleChip(barChip(bar));
          return;
        }
        const c = span(start, x);
        if (c && !chips.includes(c)) toggleChip(c);
      });
      // A finger that scrolls the chart sideways (on a narrow screen) is
      // no drag.
      timeChart.addEventListener('pointercancel', () => {
        from = null;
        brush.remove();
      });
      // On a narrow screen the chart keeps a width at which its labels
      // read, in a box that scrolls sideways.
      const sideways = make('div', 'sideways');
      timeChart.before(sideways);
      sideways.append(timeChart);
    }

    // ---- the top conversations, both directions of a pair together: the
    // ten most, and up to a hundred on "more"; each a way into the list ----
    const talks = summary && summary.querySelector('figure.talks');
    let pairsShown = 10;
    if (talks) {
      talks.setAttribute('aria-busy', 'true');
      onIndexed = () => {
        // The hundred most, in one pass over the pairs (drawn again as
        // packets come): the most packets first, then by the lower MAN and
        // the higher, as the key orders them.
        const most100 = [];
        for (const [key, n] of pairs) {
          const sum = n[0] + n[1];
          const last = most100[most100.length - 1];
          if (most100.length === 100 && (sum < last.sum || (sum === last.sum && key > last.key))) continue;
          let at = most100.length;
          while (at > 0 && (most100[at - 1].sum < sum || (most100[at - 1].sum === sum && most100[at - 1].key > key))) at--;
          most100.splice(at, 0, { key, sum, n });
          if (most100.length > 100) most100.pop();
        }
        const top = most100.map(({ key, n }) => ({ a: Math.floor(key / 16777216), b: key % 16777216, n }));
        const most = top.length ? top[0].n[0] + top[0].n[1] : 1;
        const listed = make('ol', 'pairs');
        const more = make('button', 'more', 'more');
        more.type = 'button';
        const show = (n) => {
          listed.replaceChildren(...top.slice(0, n).map(({ a, b, n: [ab, ba] }) => {
            const item = make('li');
            const button = make('button', 'pair');
            button.type = 'button';
            button.dataset.filter = `party:${a} party:${b}`;
            button.title = `${a} \u2192 ${b}: ${ab}, ${b} \u2192 ${a}: ${ba}`;
            const bar = make('span', 'bar');
            bar.style.width = (100 * (ab + ba) / most).toFixed(1) + '%';
            button.append(make('span', 'who', `${a} \u21c4 ${b}`), make('span', 'track'), make('span', 'n', String(ab + ba)));
            button.children[1].append(bar);
            item.append(button);
            return item;
          }));
          more.hidden = n >= top.length;
        };
        show(pairsShown);
        more.addEventListener('click', () => show((pairsShown = 100)));
        listed.addEventListener('click', (e) => {
          const b = e.target.closest('button[data-filter]');
          if (b) toggleChip(b.dataset.filter);
        });
        const caption = talks.querySelector('figcaption');
        caption.textContent = 'Top conversations, both ways';
        // Drawn again for packets that came later: in place of the last.
        talks.replaceChildren(caption, top.length ? listed : make('p', 'empty', 'none'), more);
        talks.setAttribute('aria-busy', 'false');
      };
      if (indexed === total) onIndexed();
    }
  };

  // ---- the rows shown, exported as --json writes them: the objects as
  // the page holds them, with "<" as it stands there written as itself ----
  const unescapeLess = (text) => text.replace(/(\\+)u003c/g, (m, slashes) => (slashes.length % 2 === 1 ? slashes.slice(1) + '<' : m));
  const download = (parts, type, name) => {
    const a = make('a');
    a.href = URL.createObjectURL(new Blob(parts, { type }));
    a.download = name;
    doc.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  };
  exportJson.addEventListener('click', () =>
    download(view.map((i) => unescapeLess(objectText(i))), 'application/jsonl', 'packets.jsonl'));

  // ---- and as --csv writes them: RFC 4180, the JSON object's fields
  // flattened; text from the air quoted, each byte as the character of its
  // code (as the JSON has it), a quote doubled, every control but a line
  // feed, a return and a tab as the JSON's escape ----
  const air = (s) => '"' + s.replace(/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f"]/g,
    (c) => (c === '"' ? '""' : '\\u00' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'))) + '"';
  // A run with a watch list: the rules each packet matched, last.
  const csvRow = (p, watching) => {
    const b = p.body;
    const email = b.kind === 'email';
    const readable = email && b.message_type !== 'encrypted';
    const cells = 'station' in p ? [air(p.station), p.line] : [p.line];
    for (const f of fields) {
      const v = p[f.key];
      if (f.key === 'flags') cells.push(v === null ? '' : '"' + v.join('|') + '"');
      else if (f.key === 'traffic_state') cells.push(v === null ? '' : '"' + v + '"');
      else if (f.key === 'type') cells.push('"' + v + '"', p.type_code);
      else if (f.key === 'time') cells.push(v === null ? '' : v, p.received == null ? '' : p.received);
      else cells.push(v);
    }
    cells.push(p.repeat, p.bad_crc, p.leftover_bytes, b.kind, email ? b.message_type : '', email ? b.message_type_code : '',
      email && b.source !== null ? air(b.source) : '', b.kind !== 'dump' ? air(b.destination) : '',
      readable ? air(b.to) : '', readable ? air(b.from) : '', readable ? air(b.subject) : '',
      (readable && b.text !== null) || b.kind === 'icalendar' ? air(b.text) : '', readable ? '' : '"' + b.hex + '"');
    if (watching) cells.push(p.watch.join('|'));
    return cells.join(',') + '\r\n';
  };
  const csvHead = (p) => ['station' in p ? 'station,line' : 'line', ...fields.map((f) => (f.key === 'type' ? 'type,type_code'
    : f.key === 'time' ? 'time,received' : f.key)), 'repeat,bad_crc,leftover_bytes,body_kind,body_message_type',
  'body_message_type_code,body_source,body_destination,body_to,body_from,body_subject,body_text,body_hex',
  ...('watch' in p ? ['watch'] : [])].join(',') + '\r\n';
  exportCsv.addEventListener('click', () => {
    // The station and the watch list are in every object of a run or in
    // none, the summary's too.
    const run = summary ? JSON.parse(summary.dataset.summary) : {};
    download([csvHead(run), ...view.map((i) => csvRow(JSON.parse(objectText(i)), 'watch' in run))], 'text/csv', 'packets.csv');
  });
  // Scroll events come once a frame, before it is drawn: the rows are put
  // in place then, so no frame shows the list without them.
  viewport.addEventListener('scroll', render, { passive: true });
  window.addEventListener('resize', queueRender);

  const rowOf = (target) => {
    const row = target.closest('.row');
    return row && row.parentNode === spacer ? row : null;
  };
  const moveCursor = (pos, focus) => {
    if (view.length === 0) return;
    cursor = Math.max(0, Math.min(view.length - 1, pos));
    const top = topOf(cursor);
    if (top < viewport.scrollTop) viewport.scrollTop = top;
    else if (top + rowHeight > viewport.scrollTop + viewport.clientHeight) viewport.scrollTop = top + rowHeight - viewport.clientHeight;
    redraw();
    const row = shownRows.get(cursor);
    if (focus && row) row.focus({ preventScroll: true });
  };
  spacer.addEventListener('click', (e) => {
    const row = rowOf(e.target);
    if (!row) return;
    const pos = Number(row.dataset.pos);
    cursor = pos;
    openRow(view[pos]);
    remember();
    const again = shownRows.get(pos);
    if (again) again.focus({ preventScroll: true });
  });
  // A row focused by other means (Tab, a click on its edge) becomes the
  // current one.
  spacer.addEventListener('focusin', (e) => {
    const row = rowOf(e.target);
    if (!row || Number(row.dataset.pos) === cursor) return;
    const old = shownRows.get(cursor);
    cursor = Number(row.dataset.pos);
    if (old) {
      old.classList.remove('cursor');
      old.tabIndex = -1;
    }
    row.classList.add('cursor');
    row.tabIndex = 0;
  });
  viewport.addEventListener('keydown', (e) => {
    if (e.target.closest('.detail')) return;
    const page = Math.max(1, Math.floor(viewport.clientHeight / rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, j: 1, k: -1, PageDown: page, PageUp: -page };
    if (e.key in moves) moveCursor(cursor + moves[e.key], true);
    else if (e.key === 'Home') moveCursor(0, true);
    else if (e.key === 'End') moveCursor(view.length - 1, true);
    else if (e.key === 'Escape' && open >= 0) {
      openRow(open);
      remember();
      const row = shownRows.get(cursor);
      if (row) row.focus({ preventScroll: true });
    } else if ((e.key === 'Enter' || e.key === ' ') && view.length) {
      openRow(view[cursor]);
      remember();
      const row = shownRows.get(cursor);
      if (row) row.focus({ preventScroll: true });
    } else return;
    e.preventDefault();
  });

  // "/" anywhere but in a text field goes to the filter.
  doc.addEventListener('keydown', (e) => {
    if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || e.target.closest('input, textarea')) return;
    e.preventDefault();
    filter.focus();
    filter.select();
  });
  filter.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' || e.key === 'ArrowDown') {
      e.preventDefault();
      moveCursor(cursor, true);
    }
  });

  // ---- packets that come and go once the page is read (the served
  // page's stream): each goes in its place in the sort and the filter,
  // and the rows in view, the cursor and the open packet stay put ----
  // A list in the current order with the packets of `fresh` (in that
  // order, indexed) merged in: a few put in place, many merged in one pass.
  const mergeIn = (list, fresh) => {
    if (sortColumn < 0) return list.concat(fresh);
    const key = COLUMNS[sortColumn].key;
    const before = (a, ka, b, kb) => (ka < kb ? sortDir > 0 : ka > kb ? sortDir < 0 : a < b);
    if (fresh.length <= 16) {
      for (const i of fresh) {
        const ki = key(i);
        let lo = 0;
        let hi = list.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (before(list[mid], key(list[mid]), i, ki)) lo = mid + 1;
          else hi = mid;
        }
        list.splice(lo, 0, i);
      }
      return list;
    }
    const out = new Array(list.length + fresh.length);
    let a = 0;
    let b = 0;
    let ka = a < list.length ? key(list[a]) : null;
    let kb = key(fresh[b]);
    for (let k = 0; k < out.length; k++) {
      if (b >= fresh.length || (a < list.length && before(list[a], ka, fresh[b], kb))) {
        out[k] = list[a++];
        if (a < list.length) ka = key(list[a]);
      } else {
        out[k] = fresh[b++];
        if (b < fresh.length) kb = key(fresh[b]);
      }
    }
    return out;
  };
  // The packet at the top of the view, and how far into it the view is.
  const anchor = () => {
    if (viewport.scrollTop <= 0 || view.length === 0) return null;
    const pos = Math.min(view.length - 1, posAt(viewport.scrollTop));
    return { i: view[pos], by: viewport.scrollTop - topOf(pos) };
  };
  // Everything drawn afresh, the view kept where it was.
  const moved = (top, shift) => {
    const focused = rowOf(doc.activeElement);
    openPos = open < 0 ? -1 : view.indexOf(open);
    showCount();
    redraw();
    const pos = top ? view.indexOf(top.i - shift) : -1;
    if (pos >= 0) viewport.scrollTop = topOf(pos) + top.by;
    const row = focused && shownRows.get(cursor);
    if (row) row.focus({ preventScroll: true });
    const talks = summary && summary.querySelector('figure.talks');
    if (talks && indexed < total) talks.setAttribute('aria-busy', 'true');
  };
  // data: more packets, as a JSON array written as the page's elements
  // hold theirs.
  const addPackets = (data) => {
    const first = total;
    addText(data);
    if (total === first) return;
    const top = anchor();
    const current = view.length ? view[cursor] : -1;
    const tests = [...chips.flatMap((c) => parseQuery(c).tests), ...parseQuery(filter.value).tests];
    if (tests.length || sortColumn >= 0) indexUpTo(total);
    const fresh = [];
    for (let i = first; i < total; i++) fresh.push(i);
    if (sortColumn >= 0) {
      const key = COLUMNS[sortColumn].key;
      fresh.sort((a, b) => (key(a) < key(b) ? -sortDir : key(a) > key(b) ? sortDir : a - b));
    }
    const filtered = view !== order;
    for (const i of fresh) all.push(i);
    if (order !== all) order = mergeIn(order, fresh);
    if (filtered) view = mergeIn(view, fresh.filter((i) => tests.every((t) => t(i))));
    else view = order;
    cursor = current >= 0 ? Math.max(0, view.indexOf(current)) : 0;
    moved(top, 0);
    indexLater();
  };
  // The n oldest packets leave the page.
  const dropPackets = (n) => {
    n = Math.min(n, total);
    if (n <= 0) return;
    const top = anchor();
    const current = view.length ? view[cursor] : -1;
    const was = indexed;
    for (let i = 0; i < Math.min(n, was); i++) countPair(SENDER[i], ADDRESSEE[i], -1);
    part.copyWithin(0, n, total);
    begin.copyWithin(0, n, total);
    for (const a of [LINE, MAN, SENDER, ADDRESSEE, TYPE, MARKS, KIND, MINUTE]) a.copyWithin(0, n, Math.max(n, was));
    for (const a of [TIMES, SUBJECTS, WATCHES, previews, haystacks]) a.splice(0, n);
    const stillParsed = [...parsed].filter(([i]) => i >= n);
    parsed.clear();
    for (const [i, p] of stillParsed) parsed.set(i - n, p);
    total -= n;
    indexed = Math.max(0, was - n);
    const unused = total > 0 ? part[0] : texts.length;
    texts.splice(0, unused);
    for (let i = 0; i < total; i++) part[i] -= unused;
    for (const list of new Set([all, order, view])) {
      let k = 0;
      for (const i of list) if (i >= n) list[k++] = i - n;
      list.length = k;
    }
    if (open >= 0 && open < n) {
      open = -1;
      openHeight = 0;
      detailBox.replaceChildren();
      detailBox.hidden = true;
    } else if (open >= 0) {
      open -= n;
    }
    cursor = Math.max(0, current >= n ? view.indexOf(current - n) : 0);
    moved(top, n);
    if (indexed === total) onIndexed();
  };
  // For the served page's script, once the page is read: how it adds and
  // drops packets.
  Object.defineProperty(window, 'varnokList', {
    value: Object.freeze({
      add: addPackets,
      drop: dropPackets,
      count: () => total,
      lastLine: () => (total === 0 ? null : total <= indexed ? LINE[total - 1] : packet(total - 1).line),
    }),
  });

  if (location.hash.length > 1) restore();
  else setView();
  // The packets as the browser reads them; the summary, and the view the
  // URL asks for, once it has read the page. A sort or a filter made
  // before then is made again over every packet.
  // Each element that the browser adds after the packets' last says that
  // one more is whole: a change of the page's children, seen at the end of
  // the browser's task that made it, however busy the machine (a timer
  // waits behind the reading then).
  const growing = new MutationObserver(() => readOn());
  const readOn = () => {
    if (!loading) return;
    const before = total;
    const read = takeParts();
    for (let i = all.length; i < total; i++) all.push(i);
    if (!read) {
      if (total > before) {
        if (view === all) showCount();
        queueRender();
        indexLater();
      }
      return;
    }
    loading = false;
    growing.disconnect();
    withSummary();
    if (location.hash.length > 1) {
      restore();
    } else if (view === all) {
      showCount();
      queueRender();
    } else {
      sortBy(sortColumn, sortDir);
    }
    indexLater();
  };
  growing.observe(doc.body, { childList: true });
  doc.addEventListener('DOMContentLoaded', readOn);
  readOn();
})();
