'use strict';
// The served page's life while the run goes on: the packets of the
// server's stream go into the list as they come, the summary's totals and
// charts are fetched afresh, both at most four times a second; the page
// keeps the packets the server keeps, and says so once older ones leave;
// a lost stream is taken up again after the last packet it gave.
(() => {
  const doc = document;
  const list = window.varnokList;
  if (!list) return;
  const settings = JSON.parse(doc.getElementById('varnok-live').textContent);
  const EVERY = 250;  // ms between two redraws, at least
  const keep = Math.max(1, Number(settings.keep) || 1);
  // Packets the run reported that the page no longer has, or never had.
  let gone = 0;
  let lastLine = null;
  const queue = [];  // the objects' texts not yet in the list

  // ---- how the page stands: live, or taking the stream up again ----
  const header = doc.getElementById('varnok-header');
  const state = doc.createElement('p');
  state.id = 'varnok-state';
  header.append(state);
  const show = (name, text) => {
    state.className = name;
    state.textContent = text;
  };
  show('waiting', 'Connecting to the server\u2026');
  // The run has read all its input: nothing more will come.
  let ended = settings.ended === true;
  const showLive = () => {
    if (ended) show('ended', 'The capture has been read to its end: no more packets will come');
    else show('live', 'Live: new packets are added as they come');
  };

  const notice = () => {
    if (gone === 0) return;
    let p = doc.getElementById('varnok-notice');
    if (!p) {
      p = doc.createElement('p');
      p.id = 'varnok-notice';
      header.insertBefore(p, state);
    }
    const n = list.count();
    p.textContent = `Only the last ${n} of ${n + gone} packets are shown: older ones are no longer kept.`;
  };

  // ---- the summary as the server has it now: its totals and charts put
  // in place of the old ones. The section is the server's own markup,
  // made as the page's was (text in it escaped), parsed in a document of
  // its own where nothing runs; the charts' elements that the page's
  // script listens on stay, their contents change. The conversations are
  // the page's own, drawn from its packets ----
  const summary = doc.getElementById('varnok-summary');
  let dragging = false;
  const timeChart = summary && summary.querySelector('figure.wide svg');
  if (timeChart) {
    timeChart.addEventListener('pointerdown', () => { dragging = true; });
    for (const end of ['pointerup', 'pointercancel']) timeChart.addEventListener(end, () => { dragging = false; });
  }
  const swap = (html) => {
    const fresh = new DOMParser().parseFromString(html, 'text/html').getElementById('varnok-summary');
    if (!fresh || !summary) return null;
    const totals = summary.querySelector('dl.totals');
    const newTotals = fresh.querySelector('dl.totals');
    if (totals && newTotals) totals.replaceWith(newTotals);
    const figures = fresh.querySelectorAll('.charts > figure');
    summary.querySelectorAll('.charts > figure').forEach((f, k) => {
      const n = figures[k];
      if (!n || n.className !== f.className || f.classList.contains('talks')) return;
      const svg = f.querySelector('svg');
      const newSvg = n.querySelector('svg');
      if (svg === timeChart && dragging) return;
      if (svg && newSvg) {
        for (const a of ['viewBox', 'aria-label']) svg.setAttribute(a, newSvg.getAttribute(a) || '');
        svg.replaceChildren(...newSvg.childNodes);
        newSvg.replaceWith(svg);
      }
      f.replaceChildren(...n.childNodes);
    });
    ended = fresh.dataset.ended === 'true';
    if (source && source.readyState === EventSource.OPEN) showLive();
    const reported = Number(fresh.dataset.reported);
    return Number.isSafeInteger(reported) ? reported : null;
  };
  let fetching = false;
  let wanted = false;
  let stale = 0;  // summaries in a row older than the packets the page has
  let checking = false;  // whether the next summary is the first after a lost stream
  const refresh = async () => {
    if (fetching || !wanted) return;
    fetching = true;
    wanted = false;
    let reported = null;
    try {
      const r = await fetch('summary.html', { cache: 'no-store', credentials: 'same-origin' });
      if (r.ok) reported = swap(await r.text());
    } catch {
      // The stream tells of a server gone.
    }
    fetching = false;
    if (typeof reported !== 'number') {
      if (wanted) later();
      return;
    }
    const known = list.count() + gone + queue.length;
    // The server makes its summary afresh at most so often: one made
    // before the last packets came is asked for again, a few times. A run
    // counts on from where it was: after a lost stream, fewer packets than
    // the page has seen, once the summary is new, are those of another run.
    if (checking && reported < known && stale >= 2) return afresh();
    if (reported >= known) checking = false;
    if (reported < known && stale < 8) {
      stale++;
      wanted = true;
    } else {
      stale = 0;
    }
    if (wanted) later();
  };

  // ---- the packets that came, into the list ----
  let lastDraw = -Infinity;
  let timer = 0;
  const draw = () => {
    timer = 0;
    lastDraw = performance.now();
    if (queue.length) {
      list.add('[' + queue.join('\n,') + '\n]');
      queue.length = 0;
    }
    const over = list.count() - keep;
    if (over > 0) {
      list.drop(over);
      gone += over;
    }
    notice();
    refresh();
  };
  const later = () => {
    if (!timer) timer = setTimeout(draw, Math.max(0, lastDraw + EVERY - performance.now()));
  };

  // ---- the stream. The browser takes it up again by itself after a
  // lost connection, asking for what came after the last packet's line
  // (Last-Event-ID), and the server resumes from the packets it keeps. A
  // server started again on the same capture carries on from there. When
  // after a lost connection the server has reported fewer packets than
  // the page has seen, or its first packet has a line that is not past
  // the last one (the lines started again: another capture, or the
  // capture read afresh), the page's packets are of a run that is gone:
  // it loads itself afresh from the server, its view kept by the
  // fragment, so that no packet is shown twice ----
  let broken = false;
  let source = null;
  const afresh = () => {
    source.close();
    location.reload();
  };
  let wait = 1000;
  const connect = () => {
    source = new EventSource(lastLine === null ? 'events' : 'events?last-event-id=' + lastLine);
    source.onopen = () => {
      wait = 1000;
      if (broken) {
        checking = true;
        wanted = true;
        later();
      }
      showLive();
    };
    source.onerror = () => {
      broken = true;
      if (source.readyState !== EventSource.CLOSED) {
        show('lost', 'The server cannot be reached: trying again\u2026');
        return;
      }
      // Refused (not the stream it asked for): again later, ever more
      // slowly.
      source.close();
      show('lost', 'The server refused the stream: trying again\u2026');
      setTimeout(connect, wait);
      wait = Math.min(30000, 2 * wait);
    };
    source.onmessage = (e) => {
      const data = e.data;
      const line = Number(e.lastEventId);
      // One object on one line, as the server sends it.
      if (typeof data !== 'string' || data[0] !== '{' || data.includes('\n') || !(line >= 0)) return;
      if (broken && lastLine !== null && line <= lastLine) return afresh();
      broken = false;
      lastLine = line;
      queue.push(data);
      // A page out of sight is drawn seldom: what it could not keep
      // anyway is let go at once.
      if (queue.length >= 2 * keep) gone += queue.splice(0, queue.length - keep).length;
      wanted = true;
      later();
    };
    source.addEventListener('skipped', (e) => {
      let n = 0;
      try {
        n = Number(JSON.parse(e.data).skipped) || 0;
      } catch {
        // not the server's
      }
      if (n > 0) {
        gone += n;
        later();
      }
    });
  };
  // Once the page is read and its script has taken every packet.
  const start = () => {
    gone = Math.max(0, (Number(settings.reported) || 0) - list.count());
    lastLine = list.lastLine();
    connect();
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start);
  else start();
})();
