'use strict';
// Ladder rows, the incremental ladder view, and the Time & Sales tape.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const page = require('../app.js');
const {FakeDocument, parseHtml} = require('./fake_dom.js');
const {fakeTimers, rng} = require('./helpers.js');
const {parseRules} = require('./css_rules.js');

const SEP = '\u2502';

function level(price, exchanges) {
  return {price, total_size: exchanges.reduce((sum, e) => sum + e[1], 0), exchanges};
}

test('a level with three bid exchanges and one ask exchange takes three rows', () => {
  const bids = [level(12.5, [['NSDQ', 300], ['ARCA', 200], ['EDGX', 100]])];
  const asks = [level(12.52, [['BATS', 400]])];
  assert.deepEqual(page.ladderLevels(bids, asks), [
    {
      cls: 'price-color-0',
      rows: [
        ['300', 'NSDQ', '12.50', SEP, '12.52', 'BATS', '400'],
        ['200', 'ARCA', '', SEP, '', '', ''],
        ['100', 'EDGX', '', SEP, '', '', ''],
      ],
    },
  ]);
});

test('exchange names, missing sides and level colours', () => {
  const bids = [];
  const asks = [];
  for (let i = 0; i < 8; i += 1) bids.push(level(20 - i, [['NSDQ', 100 + i]]));
  asks.push(level(0.5, [['', 10], [null, 20]]));
  asks.push(level(0.75, []));
  const levels = page.ladderLevels(bids, asks);
  assert.equal(levels.length, 8, 'the longer side decides the level count');
  assert.deepEqual(levels[0].rows, [
    ['100', 'NSDQ', '20.00', SEP, '0.5000', 'L1', '10'],
    ['', '', '', SEP, '', 'L1', '20'],
  ]);
  assert.deepEqual(
      levels[1].rows, [['101', 'NSDQ', '19.00', SEP, '0.7500', '', '']],
      'a level without entries keeps one row and its price');
  assert.deepEqual(
      levels[2].rows, [['102', 'NSDQ', '18.00', SEP, '', '', '']], 'no ask level: ask cells empty');
  assert.deepEqual(
      levels.map((l) => l.cls),
      [
        'price-color-0', 'price-color-1', 'price-color-2', 'price-color-3', 'price-color-4',
        'price-color-5', 'price-color-0', 'price-color-1'
      ],
  );
  assert.equal(levels[6].cls, levels[0].cls, 'level 7 has the colour of level 1');
});

test('compact ladder: one row per price with total size, venue count and venue tooltip', () => {
  const bids = [
    level(12.5, [['NSDQ', 300], ['ARCA', 200], ['', 100]]),
    // A backend total wins over the venues' sum; none sent: the sum.
    {price: 12.49, total_size: 900, exchanges: [['EDGX', 100]]},
    {price: 12.48, exchanges: [['BATS', 50], ['IEX', 25]]},
  ];
  const asks = [level(12.52, [['BATS', 400]])];
  assert.deepEqual(page.compactLevels(bids, asks), [
    {
      cls: 'price-color-0',
      title: 'Bid 12.50: NSDQ 300, ARCA 200, L1 100\nAsk 12.52: BATS 400',
      rows: [['600', '3', '12.50', SEP, '12.52', '1', '400']],
    },
    {
      cls: 'price-color-1',
      title: 'Bid 12.49: EDGX 100',
      rows: [['900', '1', '12.49', SEP, '', '', '']],
    },
    {
      cls: 'price-color-2',
      title: 'Bid 12.48: BATS 50, IEX 25',
      rows: [['75', '2', '12.48', SEP, '', '', '']],
    },
  ]);
  assert.deepEqual(page.compactLevels([], []), []);
});

test('size bars: a share of the largest size on screen', () => {
  const rows = (...sizes) => ({cls: '', rows: sizes.map(([b, a]) => [b, '', '', SEP, '', '', a])});
  const cases = [
    [
      'largest is full, both sides on one scale', [rows(['400', '100']), rows(['', '200'])],
      [[[1, 0.25]], [[0, 0.5]]]
    ],
    ['one level', [rows(['37', ''])], [[[1, 0]]]],
    ['sub-rows of a level each get a bar', [rows(['300', ''], ['150', ''])], [[[1, 0], [0.5, 0]]]],
    [
      'twentieths: a small move keeps its bar', [rows(['1000', '333']), rows(['326', '24'])],
      [[[1, 0.35]], [[0.35, 0]]]
    ],
    [
      'zero and unreadable sizes draw none', [rows(['0', 'x']), rows(['-5', ''])],
      [[[0, 0]], [[0, 0]]]
    ],
    ['empty ladder', [], []],
  ];
  for (const [name, levels, want] of cases) assert.deepEqual(page.sizeBars(levels), want, name);
});

test('size bars are written only where a share changes', () => {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  const view = page.createLadderView(doc, body);
  const draw = (bids, asks) => {
    const levels = page.compactLevels(bids, asks);
    view.render(levels, page.sizeBars(levels));
  };
  // The bar's width in twentieths, from the cell's class.
  const bar = (row, cell) => body.childNodes[row].childNodes[cell].className.split(' bar-')[1];
  const bids = [level(10, [['NSDQ', 400]]), level(9.99, [['ARCA', 100]])];
  const asks = [level(10.01, [['BATS', 200]])];
  draw(bids, asks);
  assert.deepEqual([bar(0, 0), bar(0, 6), bar(1, 0), bar(1, 6)], ['20', '10', '5', '0']);

  let mutations = doc.mutations;
  draw(bids, asks);
  assert.equal(doc.mutations, mutations, 'an unchanged book writes nothing');

  // A new largest size rescales the other bars; its own stays full. Writes: its text, its
  // row's tooltip and two bars.
  mutations = doc.mutations;
  draw([level(10, [['NSDQ', 800]]), bids[1]], asks);
  assert.deepEqual([bar(0, 0), bar(0, 6), bar(1, 0)], ['20', '5', '3']);
  assert.equal(doc.mutations - mutations, 4);
});

test('bars wait in rows far from the view and are written when they come near', () => {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  const view = page.createLadderView(doc, body);
  const draw = (sizes) => {
    const bids = sizes.map((size, i) => level(10 - i / 100, [['NSDQ', size]]));
    const levels = page.compactLevels(bids, []);
    view.render(levels, page.sizeBars(levels));
    return levels;
  };
  const bar = (row) => body.childNodes[row].childNodes[0].className;
  draw([400, 400, 400, 400]);
  view.showNear(0, 2);

  // Every share halves; only the two near rows are written. A row created far from the view
  // still gets its bar at once.
  let levels = draw([400, 400, 400, 400, 800]);
  assert.deepEqual([0, 1, 2, 3, 4].map(bar),
                   ['bid-size bar-10', 'bid-size bar-10', 'bid-size bar-20', 'bid-size bar-20',
                    'bid-size bar-20']);

  // Scrolled down: the rows that waited catch up, and the page is what a rebuild makes.
  view.showNear(1, 5);
  assert.equal(body.innerHTML, freshBody(levels, page.sizeBars(levels)));
  // The largest size goes: the row above the view keeps its half bar until it is near again.
  levels = draw([400, 400, 400, 400, 400]);
  assert.deepEqual([0, 1].map(bar), ['bid-size bar-10', 'bid-size bar-20']);
  view.showNear(0, Infinity);
  assert.equal(body.innerHTML, freshBody(levels, page.sizeBars(levels)));
});

// The body as a full rebuild would leave it: every row created anew from the levels (and
// their size bars, when given).
function freshBody(levels, bars) {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  page.createLadderView(doc, body).render(levels, bars);
  return body.innerHTML;
}

// A random book side in the depth-update shape: up to `depth` levels, 0-6 exchanges each.
function randomSide(next, depth, base, step) {
  const count = Math.floor(next() * (depth + 1));
  const side = [];
  for (let i = 0; i < count; i += 1) {
    const exchanges = [];
    const n = Math.floor(next() * 7);
    for (let e = 0; e < n; e += 1) {
      const name = next() < 0.1 ?
          '' :
          ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX'][Math.floor(next() * 6)];
      exchanges.push([name, 100 * (1 + Math.floor(next() * 20))]);
    }
    side.push(level(base + step * i, exchanges));
  }
  return side;
}

// Changes about `share` of the entries of a side in place of a copy, as a live book does.
function mutateSide(next, side, share) {
  return side.map((l) => {
    if (next() >= share) return l;
    const exchanges = l.exchanges.map((e) => (next() < 0.5 ? [e[0], e[1] + 100] : e));
    if (next() < 0.3) exchanges.push(['IEX', 100]);
    if (next() < 0.3 && exchanges.length > 0) exchanges.shift();
    return level(l.price + (next() < 0.2 ? 0.01 : 0), exchanges);
  });
}

test('incremental ladder updates leave the DOM a full rebuild would', () => {
  for (const [seed, build] of [1, 2, 3, 4, 5, 6, 7, 8].flatMap(
           (seed) => [[seed, page.ladderLevels], [seed + 100, page.compactLevels]])) {
    const next = rng(seed);
    const doc = new FakeDocument();
    const body = doc.createElement('tbody');
    const view = page.createLadderView(doc, body);
    let bids = randomSide(next, 50, 12.5, -0.01);
    let asks = randomSide(next, 50, 12.51, 0.01);
    for (let step = 0; step < 60; step += 1) {
      const roll = next();
      if (roll < 0.15) {
        // Whole new picture (reconnect, depth change).
        bids = randomSide(next, Math.floor(next() * 50), 30, -0.05);
        asks = randomSide(next, Math.floor(next() * 50), 30.05, 0.05);
      } else if (roll < 0.25) {
        // Depth slider: cut both sides.
        const depth = Math.floor(next() * 12);
        bids = bids.slice(0, depth);
        asks = asks.slice(0, depth);
      } else {
        bids = mutateSide(next, bids, 0.15);
        asks = mutateSide(next, asks, 0.15);
      }
      const levels = build(bids, asks);
      const bars = page.sizeBars(levels);
      view.render(levels, bars);
      assert.equal(body.innerHTML, freshBody(levels, bars), `seed ${seed} step ${step}`);
    }
    view.render([]);
    assert.equal(body.childNodes.length, 0, `seed ${seed}: empty book empties the body`);
  }
});

test('ladder updates reuse rows and touch only changed cells', () => {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  const view = page.createLadderView(doc, body);
  const bids = [level(12.5, [['NSDQ', 300], ['ARCA', 200]]), level(12.49, [['EDGX', 100]])];
  const asks = [level(12.51, [['BATS', 400]]), level(12.52, [['IEX', 100], ['MEMX', 100]])];
  view.render(page.ladderLevels(bids, asks));
  const rows = body.childNodes.slice();
  assert.equal(rows.length, 4);

  // One size changes: one text write, no element created, every row kept.
  let created = doc.created;
  let mutations = doc.mutations;
  const changed = [bids[0], level(12.49, [['EDGX', 500]])];
  view.render(page.ladderLevels(changed, asks));
  assert.equal(doc.created, created);
  assert.equal(doc.mutations - mutations, 1);
  assert.deepEqual(body.childNodes, rows);
  assert.equal(rows[2].childNodes[0].textContent, '500');

  // The first level gains a sub-row: one row is inserted inside it, the others stay put.
  created = doc.created;
  const grown = [level(12.5, [['NSDQ', 300], ['ARCA', 200], ['IEX', 50]]), changed[1]];
  view.render(page.ladderLevels(grown, asks));
  assert.equal(doc.created - created, 10, 'one row of seven cells and two volume cells');
  assert.deepEqual(
      [body.childNodes[0], body.childNodes[1], body.childNodes[3], body.childNodes[4]], rows);
  assert.equal(body.childNodes[2].childNodes[1].textContent, 'IEX');
  assert.equal(body.innerHTML, freshBody(page.ladderLevels(grown, asks)));

  // An unchanged book writes nothing at all.
  mutations = doc.mutations;
  view.render(page.ladderLevels(grown, asks));
  assert.equal(doc.mutations, mutations);
});

test('ladder cells carry their column classes', () => {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  page.createLadderView(doc, body).render(page.ladderLevels([level(1.5, [['NSDQ', 1]])], []));
  assert.equal(
      body.innerHTML,
      '<tr class="price-color-0"><td class="bid-size">1</td><td>NSDQ</td><td class="bid-price">1.50</td>' +
          `<td>${SEP}</td><td class="ask-price"></td><td></td><td class="ask-size"></td>` +
          '<td class="bid-vol"></td><td class="ask-vol"></td></tr>',
  );
});

function trade(price, extra) {
  return Object.assign({time: '09:30:00.000', price, size: 100, exchange: 'NSDQ'}, extra);
}

test('tape row classes: flat, up, down', () => {
  const cases = [
    [null, 12.5, 'tas-flat'],
    [undefined, 12.5, 'tas-flat'],
    [12.5, 12.5, 'tas-flat'],
    [12.5, 12.51, 'tas-up'],
    [12.5, 12.49, 'tas-down'],
  ];
  for (const [last, price, want] of cases)
    assert.equal(page.tapeClass(last, price), want, `${last} -> ${price}`);
  assert.deepEqual(
      page.tapeCells(trade(0.5, {size: 250, exchange: ''})), ['09:30:00.000', '0.5000', '250', '']);
  assert.deepEqual(
      page.tapeCells(trade(12.5, {exchange: undefined})), ['09:30:00.000', '12.50', '100', '']);
});

// A header row of three cells and the container whose cells follow it, with rects the test
// sets, a window whose ResizeObserver the test fires, and a selection that says what it saw.
function placedLadder(withObserver = true) {
  const doc = new FakeDocument();
  const container = doc.createElement('div');
  const cell = doc.createElement('td');
  container.appendChild(cell);
  const headerRow = doc.createElement('tr');
  for (let c = 0; c < 3; c += 1) headerRow.appendChild(doc.createElement('th'));
  const rect = (left, width) => ({left, width});
  const setRects = (row, cells) => {
    headerRow.getBoundingClientRect = () => rect(...row);
    cells.forEach((r, c) => { headerRow.children[c].getBoundingClientRect = () => rect(...r); });
  };
  const observers = [];
  const timers = fakeTimers();
  const win = {
    setTimeout: timers.setTimeout,
    // Read in the layout the selection is read in: flow unless the container is placed.
    getSelection: () => ({toString: () => (container.className === 'placed' ? 'placed' : 'flow')}),
  };
  if (withObserver) {
    win.ResizeObserver = class {
      constructor(fn) {
        this.fn = fn;
        this.observed = [];
        observers.push(this);
      }
      observe(element) { this.observed.push(element); }
    };
  }
  const resize = () => observers.forEach((o) => o.fn());
  const places = () => {
    const out = {};
    for (const [name, value] of container.style.declared) out[name] = value;
    return out;
  };
  return {doc, container, cell, headerRow, setRects, observers, timers, win, resize, places};
}

test('ladder cells stand where the header row puts its cells, and follow it', () => {
  const l = placedLadder();
  page.placeLadderCells(l.win, l.headerRow, l.container);
  assert.equal(l.container.className, '', 'flex rows until the header is measured');
  assert.deepEqual(l.observers[0].observed, [l.headerRow, ...l.headerRow.children]);

  l.setRects([10, 300], [[10, 100], [110, 140], [250, 60.5]]);
  l.resize();
  assert.equal(l.container.className, 'placed');
  assert.deepEqual(l.places(), {
    '--cell-left-1': '0px',
    '--cell-width-1': '100px',
    '--cell-left-2': '100px',
    '--cell-width-2': '140px',
    '--cell-left-3': '240px',
    '--cell-width-3': '60.5px',
  });

  // The same places again write nothing; a narrower window moves them; a hidden cell has none.
  const mutations = l.doc.mutations;
  l.resize();
  assert.equal(l.doc.mutations, mutations, 'unchanged places are not written again');
  l.setRects([10, 200], [[10, 80], [90, 120], [210, 0]]);
  l.resize();
  assert.equal(l.places()['--cell-left-2'], '80px');
  assert.equal(l.places()['--cell-width-3'], '0px');

  // A hidden header has no width: the cells keep their last places.
  const before = l.places();
  l.setRects([0, 0], [[0, 0], [0, 0], [0, 0]]);
  l.resize();
  assert.deepEqual(l.places(), before);
  assert.equal(l.container.className, 'placed');

  const bare = placedLadder(false);
  page.placeLadderCells(bare.win, bare.headerRow, bare.container);
  assert.equal(bare.container.className, '', 'without a ResizeObserver the rows stay flex');
});

test('a selection is read, and copied, as the flow rows give it', () => {
  const l = placedLadder();
  assert.equal(page.flowSelectionText(l.win, l.container), 'flow', 'rows not placed yet');
  l.setRects([0, 300], [[0, 100], [100, 100], [200, 100]]);
  page.placeLadderCells(l.win, l.headerRow, l.container);
  l.resize();
  assert.equal(page.flowSelectionText(l.win, l.container), 'flow');
  assert.equal(l.container.className, 'placed', 'placed again after the read');

  // WebKit's own copy reads after the event: the cells are back in place a task later.
  page.copyInFlow(l.win, l.doc, l.container);
  l.doc.appendChild(l.container);
  l.cell.dispatch('copy', {});
  assert.equal(l.container.className, '');
  l.timers.advance(0);
  assert.equal(l.container.className, 'placed');
});

// Every header cell has a place rule for its column in the body, or a placed cell would stand
// at the row's left edge over the bid size.
test('the style sheet places every column the ladder header has', () => {
  const dir = path.join(__dirname, '..');
  const doc = parseHtml(fs.readFileSync(path.join(dir, 'index.html'), 'utf8'));
  const columns = doc.getElementById('ladder-head').children.length;
  const rules = parseRules(fs.readFileSync(path.join(dir, 'style.css'), 'utf8'));
  for (let c = 1; c <= columns; c += 1) {
    const selector = `#book-container.placed #book-body td:nth-child(${c})`;
    const rule = rules.find((r) => r.media === null && r.selectors.includes(selector));
    assert.ok(rule, `no rule for ${selector}`);
    assert.equal(rule.declarations.get('left'), `var(--cell-left-${c})`);
    assert.equal(rule.declarations.get('width'), `var(--cell-width-${c})`);
  }
  const beyond = `#book-container.placed #book-body td:nth-child(${columns + 1})`;
  assert.ok(!rules.some((r) => r.selectors.includes(beyond)));
});

// The tape's rows, newest first, across the groups the tape keeps them in.
const tapeRows = (body) => body.childNodes.flatMap((group) => group.childNodes);

test('tape keeps the newest 200 rows, newest first', () => {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  const tape = page.createTapeView(doc, body, page.kMaxTapeRows);
  const rowText = (tr) => tr.childNodes.map((td) => td.textContent).join(' ');
  for (let i = 1; i <= 200; i += 1) tape.add('tas-flat', page.tapeCells(trade(i, {time: `t${i}`})));
  assert.equal(tapeRows(body).length, 200);
  assert.equal(rowText(tapeRows(body)[199]), 't1 1.00 100 NSDQ');

  const oldest = tapeRows(body)[199];
  tape.add('tas-up', page.tapeCells(trade(201, {time: 't201'})));
  assert.equal(tapeRows(body).length, 200, 'the 201st trade removes the oldest row');
  assert.equal(tapeRows(body)[0], oldest, 'the oldest row is recycled');
  assert.equal(rowText(tapeRows(body)[0]), 't201 201.00 100 NSDQ');
  assert.equal(rowText(tapeRows(body)[199]), 't2 2.00 100 NSDQ');
  assert.equal(
      tapeRows(body)[0].outerHTML,
      '<tr class="tas-up"><td>t201</td><td class="tas-up">201.00</td><td class="tas-up">100</td><td>NSDQ</td></tr>',
  );

  // Past several group boundaries: groups are recycled as well, none is empty or over its
  // size, and the rows stay newest first.
  const created = doc.created;
  for (let i = 202; i <= 250; i += 1)
    tape.add('tas-flat', page.tapeCells(trade(i, {time: `t${i}`})));
  assert.equal(doc.created, created, 'nothing is created once the tape is full');
  const sizes = body.childNodes.map((group) => group.childNodes.length);
  assert.ok(sizes.every((n) => n > 0 && n <= page.kTapeGroupRows), `group sizes ${sizes}`);
  assert.deepEqual(
      tapeRows(body).map((tr) => tr.firstChild.textContent),
      Array.from({length: 200}, (_, k) => `t${250 - k}`));

  // A recycled row reads exactly like a new one.
  const fresh = new FakeDocument();
  const freshBody = fresh.createElement('tbody');
  page.createTapeView(fresh, freshBody, 5)
      .add('tas-flat', page.tapeCells(trade(250, {time: 't250'})));
  assert.equal(tapeRows(body)[0].outerHTML, tapeRows(freshBody)[0].outerHTML);

  tape.clear();
  assert.equal(body.childNodes.length, 0);
  tape.add('tas-flat', page.tapeCells(trade(1)));
  assert.equal(tapeRows(body).length, 1);
});

test('tape separators take a place under the cap and give it back as trade rows', () => {
  const doc = new FakeDocument();
  const body = doc.createElement('tbody');
  const tape = page.createTapeView(doc, body, 4);
  const rows = () =>
      tapeRows(body).map((tr) => tr.childNodes.map((td) => td.textContent).join(' '));
  tape.add('tas-flat', page.tapeCells(trade(1, {time: 't1'})));
  tape.addSeparator('reconnected 12:01:03');
  tape.add('tas-up', page.tapeCells(trade(2, {time: 't2'})));
  tape.add('tas-up', page.tapeCells(trade(3, {time: 't3'})));
  assert.deepEqual(
      rows(), ['t3 3.00 100 NSDQ', 't2 2.00 100 NSDQ', 'reconnected 12:01:03', 't1 1.00 100 NSDQ']);
  assert.equal(
      tapeRows(body)[2].outerHTML,
      '<tr class="tas-separator"><td colspan="4">reconnected 12:01:03</td></tr>');

  // At the cap a separator pushes out the oldest row, and once it is the oldest row itself
  // the next trade replaces it with a whole four-cell row.
  tape.addSeparator('reconnected 12:05:00');
  assert.deepEqual(
      rows(),
      ['reconnected 12:05:00', 't3 3.00 100 NSDQ', 't2 2.00 100 NSDQ', 'reconnected 12:01:03']);
  tape.add('tas-down', page.tapeCells(trade(1.5, {time: 't4'})));
  assert.deepEqual(
      rows(), ['t4 1.50 100 NSDQ', 'reconnected 12:05:00', 't3 3.00 100 NSDQ', 't2 2.00 100 NSDQ']);
  const fresh = new FakeDocument();
  const freshBody = fresh.createElement('tbody');
  page.createTapeView(fresh, freshBody, 4)
      .add('tas-down', page.tapeCells(trade(1.5, {time: 't4'})));
  assert.equal(tapeRows(body)[0].outerHTML, tapeRows(freshBody)[0].outerHTML);
  tape.add('tas-up', page.tapeCells(trade(5, {time: 't5'})));
  tape.add('tas-up', page.tapeCells(trade(6, {time: 't6'})));
  tape.add('tas-up', page.tapeCells(trade(7, {time: 't7'})));
  assert.deepEqual(
      rows(), ['t7 7.00 100 NSDQ', 't6 6.00 100 NSDQ', 't5 5.00 100 NSDQ', 't4 1.50 100 NSDQ']);
});

// The style sheet fixes the height of ladder rows and cells (it spares WebKit measuring them):
// that height must stay the one the cell's line and padding make, at every window width, or
// text would be cut or rows would stop matching what the page measures for its size bars.
test('ladder rows and cells keep the height of their line and padding at every width', () => {
  const rules = parseRules(fs.readFileSync(path.join(__dirname, '..', 'style.css'), 'utf8'));
  const value = (selector, property) => {
    let found = null;
    for (const r of rules) {
      if (r.media === null && r.selectors.includes(selector) && r.declarations.has(property)) {
        found = r.declarations.get(property);
      }
    }
    assert.notEqual(found, null, `${selector} has no ${property}`);
    return found;
  };
  const px = (text) => {
    assert.match(text, /^\d+px$/);
    return Number.parseFloat(text);
  };
  const cell = '.book-table td';
  const vertical = px(value(cell, 'padding').split(/\s+/)[0]);
  const height = px(value(cell, 'line-height')) + 2 * vertical;
  assert.equal(px(value('#book-body tr', 'height')), height);
  assert.equal(px(value('#book-body td', 'height')), height);
  assert.equal(value('#book-body tr', 'contain-intrinsic-size'), `auto ${height}px`);

  const sizing = ['line-height', 'padding', 'padding-top', 'padding-bottom', 'height'];
  const ladder = [cell, '#book-body td', '#book-body tr'];
  for (const r of rules) {
    if (r.media === null || !r.selectors.some((s) => ladder.includes(s))) continue;
    for (const property of sizing) {
      assert.ok(!r.declarations.has(property), `${r.media} sets ${property} of ${r.selectors}`);
    }
  }
});
