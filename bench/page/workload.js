// Page-side half of the page benchmark: generates the workload inside the page and runs the
// timed loops there, so that WebDriver round trips stay out of every figure.
//
// page_bench.py evaluates this file once through WebDriver; it installs
// `window.__pagebench`, whose methods the Python side calls one at a time. Everything runs
// on the page's main thread. Times are in milliseconds; performance.now() ticks in whole
// milliseconds here, so every figure is a whole run divided by its number of steps.
(function() {
'use strict';

const kDeliver = window.__ladderline_deliver;
const kDepthEvent = 'depth-update';
const kTradeEvent = 'trade-update';
// Mirrors the page's ladder markup; the DOM check fails loudly if the two drift apart.
const kLadderCellClasses = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
// The traded volume at the row's bid and ask price, after the seven; empty here, since the
// workload sends no volume figures.
const kVolumeCellClasses = ['bid-vol', 'ask-vol'];
const kExchanges =
    ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'NYSE', 'MEMX', 'BYX', 'EDGA', 'PHLX', 'AMEX'];

// ---- workload ---------------------------------------------------------------------------

// A synthetic book that drifts: sizes change, exchanges join and leave levels, and now and
// then the whole book moves by a tick. Prices are kept as integer cents so that every price
// is the double the backend would send for that text.
function createBook(random, options) {
  const pick = (n) => Math.floor(random() * n);
  const newSize = () => 100 * (1 + pick(50));

  function newLevel(cents) {
    const names = kExchanges.slice();
    const count = 3 + pick(4);
    const exchanges = [];
    for (let i = 0; i < count; i += 1) {
      exchanges.push([names.splice(pick(names.length), 1)[0], newSize()]);
    }
    return {cents, exchanges};
  }

  let bestBidCents = 10000;
  const bids = [];
  const asks = [];
  for (let i = 0; i < options.depth; i += 1) {
    bids.push(newLevel(bestBidCents - i));
    asks.push(newLevel(bestBidCents + 1 + i));
  }

  function mutateLevel(level) {
    for (const entry of level.exchanges) {
      if (random() < options.sizeChange) {
        let size = newSize();
        while (size === entry[1]) size = newSize();
        entry[1] = size;
      }
    }
    if (random() >= options.shapeChange) return;
    const count = level.exchanges.length;
    if (count < 6 && (count === 3 || random() < 0.5)) {
      const present = new Set(level.exchanges.map((e) => e[0]));
      const free = kExchanges.filter((name) => !present.has(name));
      level.exchanges.push([free[pick(free.length)], newSize()]);
    } else {
      level.exchanges.splice(pick(count), 1);
    }
  }

  // Moves both sides one tick up or down: one level appears at the inside of one side and
  // at the outside of the other, and the opposite levels drop off.
  function shift() {
    const depth = options.depth;
    if (random() < 0.5) {
      bestBidCents += 1;
      bids.unshift(newLevel(bestBidCents));
      bids.length = depth;
      asks.shift();
      asks.push(newLevel(bestBidCents + depth));
    } else {
      bestBidCents -= 1;
      bids.shift();
      bids.push(newLevel(bestBidCents - depth + 1));
      asks.unshift(newLevel(bestBidCents + 1));
      asks.length = depth;
    }
  }

  function levelPayload(level) {
    let total = 0;
    for (const e of level.exchanges) total += e[1];
    return {
      price: level.cents / 100,
      total_size: total,
      exchanges: level.exchanges.map((e) => e.slice())
    };
  }

  let updateCount = 0;
  let volume = 0;
  function next() {
    if (random() < options.shiftChance) shift();
    for (const level of bids) mutateLevel(level);
    for (const level of asks) mutateLevel(level);
    updateCount += 1 + pick(20);
    volume += 100 * pick(40);
    const bestBid = bids[0].cents / 100;
    const bestAsk = asks[0].cents / 100;
    return {
      bids: bids.map(levelPayload),
      asks: asks.map(levelPayload),
      spread: (asks[0].cents - bids[0].cents) / 100,
      best_bid: bestBid,
      best_ask: bestAsk,
      update_count: updateCount,
      pressure: 0.8 + 0.4 * random(),
      pressure_z: random() < 0.05 ? null : 4 * random() - 2,
      cumulative_delta: 200 * random() - 100,
      upticks: pick(30),
      downticks: pick(30),
      total_volume: volume,
      vwap: bestBid + random() / 100,
    };
  }

  return {next};
}

function makeTrades(random, count) {
  const trades = new Array(count);
  let cents = 10000;
  for (let i = 0; i < count; i += 1) {
    cents += Math.floor(random() * 5) - 2;
    const ms = 34200000 + i * 37;
    const hh = String(Math.floor(ms / 3600000)).padStart(2, '0');
    const mm = String(Math.floor(ms / 60000) % 60).padStart(2, '0');
    const ss = String(Math.floor(ms / 1000) % 60).padStart(2, '0');
    const frac = String(ms % 1000).padStart(3, '0');
    trades[i] = {
      time: hh + ':' + mm + ':' + ss + '.' + frac,
      price: cents / 100,
      size: 100 * (1 + Math.floor(random() * 30)),
      exchange: kExchanges[Math.floor(random() * kExchanges.length)],
    };
  }
  return trades;
}

// ---- the full rebuild -------------------------------------------------------------------

// A fresh ladder body for `levels` (the page's own ladder model), built off screen.
function buildBody(levels) {
  const body = document.createElement('tbody');
  body.id = 'book-body';
  const bars = app.sizeBars(levels);
  levels.forEach((level, l) => {
    level.rows.forEach((texts, r) => {
      const tr = document.createElement('tr');
      tr.className = level.cls;
      if (level.title !== undefined) tr.title = level.title;  // the compact ladder's venues
      for (let c = 0; c < texts.length; c += 1) {
        const td = document.createElement('td');
        if (kLadderCellClasses[c]) td.className = kLadderCellClasses[c];
        td.appendChild(document.createTextNode(texts[c]));
        tr.appendChild(td);
      }
      for (const volumeClass of kVolumeCellClasses) {
        const td = document.createElement('td');
        td.className = volumeClass;
        td.appendChild(document.createTextNode(''));
        tr.appendChild(td);
      }
      // The size bars, as the page draws them behind the bid and the ask size cell.
      const last = texts.length - 1;
      tr.childNodes[0].className = app.barClass(kLadderCellClasses[0], bars[l][r][0]);
      tr.childNodes[last].className = app.barClass(kLadderCellClasses[last], bars[l][r][1]);
      body.appendChild(tr);
    });
  });
  return body;
}

// The page's ladder model of one payload, for the ladder the page shows now (`ladderMode`).
function payloadLevels(app, p) {
  const bids = Array.isArray(p.bids) ? p.bids : [];
  const asks = Array.isArray(p.asks) ? p.asks : [];
  return ladderMode === 'compact' ? app.compactLevels(bids, asks) : app.ladderLevels(bids, asks);
}

// Share of ladder cells whose text differs from the previous update's, matching cells by
// (level, sub-row, column); a cell of a row that did not exist before counts as changed.
function changedCellFraction(app, payloads) {
  let changed = 0;
  let total = 0;
  let prev = payloadLevels(app, payloads[0]);
  for (let i = 1; i < payloads.length; i += 1) {
    const cur = payloadLevels(app, payloads[i]);
    for (let l = 0; l < cur.length; l += 1) {
      const before = prev[l] ? prev[l].rows : [];
      for (let s = 0; s < cur[l].rows.length; s += 1) {
        const row = cur[l].rows[s];
        for (let c = 0; c < row.length; c += 1) {
          total += 1;
          if (!before[s] || before[s][c] !== row[c]) changed += 1;
        }
      }
    }
    prev = cur;
  }
  return total > 0 ? changed / total : 0;
}

// ---- the benchmark API ------------------------------------------------------------------

let app = null;
let ladderMode = 'venues';
let payloads = [];
let ladderOnlyPayloads = [];
let trades = [];
let nextTradeIndex = 0;
let sink = 0;  // layout reads land here
let feed = null;

function tapeBody() {
  const body = document.getElementById('tas-body');
  if (!body) throw new Error('the page has no #tas-body');
  return body;
}

// Trades cycle through the generated list, so any number of insertions can be timed.
function nextTrade() {
  const trade = trades[nextTradeIndex];
  nextTradeIndex = (nextTradeIndex + 1) % trades.length;
  return trade;
}

// Ticks the page's toolbar box `id` until it reads `checked`, as a user's click would.
function setBox(id, checked) {
  const box = document.getElementById(id);
  if (!box) throw new Error('the page has no #' + id);
  if (box.checked !== checked) box.click();
  return box.checked;
}

function ladderRows(levels) {
  let rows = 0;
  for (const level of levels) rows += level.rows.length;
  return rows;
}

function pageBody() {
  const body = document.getElementById('book-body');
  if (!body) throw new Error('the page has no #book-body');
  return body;
}

// Indices of the ladder's rows in view of its scroller.
function rowsInView(body) {
  const view = document.getElementById('book-container').getBoundingClientRect();
  const inView = new Set();
  Array.from(body.children).forEach((tr, i) => {
    const row = tr.getBoundingClientRect();
    if (row.bottom > view.top && row.top < view.bottom) inView.add(i);
  });
  return inView;
}

// The markup of a ladder body with the size bars of the rows not in `inView` left out: the
// page writes a bar only when its row is near the view.
function markupInView(body, inView) {
  const copy = body.cloneNode(true);
  Array.from(copy.children).forEach((tr, i) => {
    if (inView.has(i)) return;
    for (const td of tr.children) td.className = td.className.replace(/ bar-\d+$/, '');
  });
  return copy.innerHTML;
}

// Null when the page's ladder body shows what a fresh build of `p` would in every row in
// view (all of each row but its bars elsewhere), or else the first difference, after `name`.
function compareWithFresh(name, p) {
  const body = pageBody();
  const inView = rowsInView(body);
  const got = markupInView(body, inView);
  const want = markupInView(buildBody(payloadLevels(app, p)), inView);
  if (got === want) return null;
  let at = 0;
  while (at < got.length && got[at] === want[at]) at += 1;
  const from = Math.max(0, at - 120);
  return name + ': the page body differs from a fresh build at character ' + at +
      '\n  page:    ' + got.slice(from, at + 120) + '\n  rebuild: ' + want.slice(from, at + 120);
}

function nextFrame() {
  return new Promise((resolve) => window.requestAnimationFrame(() => resolve()));
}

window.__pagebench = {
  // `pageModule`: the page script's own exports (its pure functions and views); `helpers`:
  // the page tests' helpers (their seeded generator makes the workload).
  setup(pageModule, helpers, options) {
    if (typeof kDeliver !== 'function') throw new Error('window.__ladderline_deliver is missing');
    if (typeof pageModule.ladderLevels !== 'function') {
      throw new Error('the page script does not export ladderLevels');
    }
    app = pageModule;
    const random = helpers.rng(options.seed);
    const book = createBook(random, options);
    payloads = [];
    for (let i = 0; i < options.updates; i += 1) payloads.push(book.next());
    ladderOnlyPayloads = payloads.map((p) => ({...payloads[0], bids: p.bids, asks: p.asks}));
    trades = makeTrades(random, options.trades);
    nextTradeIndex = 0;
    ladderMode = 'venues';
    return {
      changedFraction: changedCellFraction(app, payloads),
      rows: ladderRows(payloadLevels(app, payloads[0])),
      window: [window.innerWidth, window.innerHeight],
    };
  },

  // Our page: each update goes through the shell's delivery function, then layout is forced.
  // The first update is delivered untimed so that every timed step is a drift step. With
  // `ladderOnly` every field but the ladder stays as in the first update, so the page does
  // the same work as the full rebuild below and no more.
  runOurs(ladderOnly) {
    const body = pageBody();
    const list = ladderOnly ? ladderOnlyPayloads : payloads;
    kDeliver(kDepthEvent, list[0]);
    sink += body.offsetHeight;
    const t0 = performance.now();
    for (let i = 1; i < list.length; i += 1) {
      kDeliver(kDepthEvent, list[i]);
      sink += body.offsetHeight;
    }
    return (performance.now() - t0) / (list.length - 1);
  },

  // The same updates as a full rebuild of the ladder body, swapped in where the page's body
  // is. The page's own body is put back afterwards, unchanged.
  runRebuild() {
    const original = pageBody();
    let current = original;
    const swapIn = (p) => {
      const fresh = buildBody(payloadLevels(app, p));
      current.replaceWith(fresh);
      current = fresh;
      sink += fresh.offsetHeight;
    };
    try {
      swapIn(payloads[0]);
      const t0 = performance.now();
      for (let i = 1; i < payloads.length; i += 1) swapIn(payloads[i]);
      return (performance.now() - t0) / (payloads.length - 1);
    } finally {
      current.replaceWith(original);
    }
  },

  // Delivers every update (and then a few changes of shape) to the page and compares the
  // body it leaves with a fresh build of the same levels. `mismatch` is null when all match,
  // or a description of the first difference.
  checkDom() {
    const last = payloads[payloads.length - 1];
    const shapes = [
      {name: 'bids cut to 20 levels', p: {...last, bids: last.bids.slice(0, 20)}},
      {name: 'no asks', p: {...last, asks: []}},
      {
        name: 'single exchange per level',
        p: {...last, bids: last.bids.map((l) => ({...l, exchanges: l.exchanges.slice(0, 1)}))}
      },
      {name: 'empty book', p: {...last, bids: [], asks: []}},
      {name: 'full book again', p: payloads[0]},
    ];
    const steps = payloads.map((p, i) => ({name: 'update ' + i, p})).concat(shapes);
    for (const step of steps) {
      kDeliver(kDepthEvent, step.p);
      const mismatch = compareWithFresh(step.name, step.p);
      if (mismatch !== null) return {checked: steps.length, mismatch};
    }
    return {checked: steps.length, mismatch: null};
  },

  // The ladder scrolled to its end and back to the top, a frame each, with an update at each
  // end: the rows that come into view must show their bars. Calls `done` with what
  // checkDom() returns.
  checkScrolled(done) {
    const scroller = document.getElementById('book-container');
    const steps = [
      {name: 'scrolled to the end', top: scroller.scrollHeight, p: payloads[1]},
      {name: 'back at the top', top: 0, p: payloads[2]},
    ];
    const run = async () => {
      let shown = payloads[0];
      kDeliver(kDepthEvent, shown);
      for (const step of steps) {
        scroller.scrollTop = step.top;
        await nextFrame();
        await nextFrame();
        let mismatch = compareWithFresh(step.name, shown);
        if (mismatch === null) {
          shown = step.p;
          kDeliver(kDepthEvent, shown);
          mismatch = compareWithFresh(step.name + ', then an update', shown);
        }
        if (mismatch !== null) return {checked: steps.length * 2, mismatch};
      }
      return {checked: steps.length * 2, mismatch: null};
    };
    run().then(done, (error) => done({checked: 0, mismatch: 'failed: ' + error}));
  },

  // Switches the page's ladder with its own toolbar box ('venues' or 'compact'); the timed
  // loops and the DOM check then follow that ladder. Returns the page's own word for it and
  // the workload's figures in that ladder.
  setLadder(mode) {
    setBox('compact-checkbox', mode === 'compact');
    ladderMode = mode;
    return {
      shown: document.body.dataset.ladder,
      changedFraction: changedCellFraction(app, payloads),
      rows: ladderRows(payloadLevels(app, payloads[0])),
    };
  },

  // Shows or hides the price chart with its toolbar box; returns whether it is shown.
  setChart(shown) {
    setBox('chart-checkbox', shown);
    const chart = document.getElementById('chart');
    return chart !== null && chart.dataset.shown === 'true';
  },

  // Starts delivering updates from a page timer, `perSecond` times a second, cycling through
  // the workload, and with each one `tradesPerUpdate` trades (0 by default); paint happens
  // between them as it would for real events.
  startFeed(perSecond, tradesPerUpdate) {
    let i = 0;
    feed = {count: 0, timer: 0};
    feed.timer = window.setInterval(() => {
      kDeliver(kDepthEvent, payloads[i]);
      for (let t = 0; t < (tradesPerUpdate || 0); t += 1) kDeliver(kTradeEvent, nextTrade());
      i = (i + 1) % payloads.length;
      feed.count += 1;
    }, 1000 / perSecond);
  },

  feedCount() { return feed ? feed.count : 0; },

  stopFeed() {
    if (feed) window.clearInterval(feed.timer);
    const count = feed ? feed.count : 0;
    feed = null;
    return count;
  },

  // Delivers `count` trades untimed (to fill the tape to its cap).
  fillTape(count) {
    for (let i = 0; i < count; i += 1) kDeliver(kTradeEvent, nextTrade());
    return tapeBody().querySelectorAll('tr').length;
  },

  // Times `count` trade insertions, each with forced layout. Returns the mean and the tape's
  // row count afterwards.
  runTape(count) {
    const body = tapeBody();
    sink += body.offsetHeight;
    const t0 = performance.now();
    for (let i = 0; i < count; i += 1) {
      kDeliver(kTradeEvent, nextTrade());
      sink += body.offsetHeight;
    }
    const ms = (performance.now() - t0) / count;
    return {ms, rows: body.querySelectorAll('tr').length};
  },

};
})();
