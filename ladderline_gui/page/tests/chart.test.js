'use strict';
// The price chart: buckets, columns, scale, the window's bounds, and the panel's redraws.

const test = require('node:test');
const assert = require('node:assert/strict');
const chart = require('../chart.js');

const S = chart.kBucketMs;
const W = chart.kWindowMs;

function seriesOf(trades, cap = chart.kMaxBuckets) {
  const s = chart.createSeries(cap);
  for (const [t, price, size] of trades) s.addTrade(t, price, size);
  return s;
}

test('buckets: many trades in one second, gaps, bad trades, a clock that steps back', () => {
  const trades = [];
  for (let i = 0; i < 500; i += 1) trades.push([5 * S + i, 10 + (i % 7) / 100, 2]);
  trades.push([5 * S + 999, 9.5, 1]);  // the second's last trade sets its low and close
  trades.push([65 * S + 10, 11, 3]);   // a minute without trades: no buckets in between
  trades.push([60 * S, 12, 4]);        // the clock stepped back: counts into the newest
  const s = seriesOf(trades);
  s.addTrade(70 * S, NaN, 1);
  s.addTrade(70 * S, -1, 1);
  s.addTrade(70 * S, 13, undefined);  // a size it cannot read adds no volume
  const b = s.buckets();
  assert.deepEqual(b.map((x) => x.t), [5 * S, 65 * S, 70 * S]);
  assert.deepEqual(
      [b[0].open, b[0].high, b[0].low, b[0].close, b[0].volume, b[0].count],
      [10, 10.06, 9.5, 9.5, 1001, 501]);
  assert.deepEqual([b[1].high, b[1].low, b[1].close, b[1].count], [12, 11, 12, 2]);
  assert.deepEqual([b[2].volume, b[2].count], [0, 1]);
  assert.equal(s.trades(), 504);
});

test('buckets: the cap drops the oldest, with their trades; reset empties', () => {
  const trades = [];
  for (let i = 0; i < 10; i += 1) trades.push([i * S, 10, 1], [i * S + 1, 10, 1]);
  const s = seriesOf(trades, 4);
  assert.deepEqual(s.buckets().map((x) => x.t), [6 * S, 7 * S, 8 * S, 9 * S]);
  assert.equal(s.trades(), 8);
  // A VWAP is kept only when it changes, and may open a bucket of its own.
  assert.equal(s.addVwap(12 * S, 10.5), true);
  assert.equal(s.addVwap(13 * S, 10.5), false);
  assert.equal(s.addVwap(13 * S, 0), false);
  assert.equal(s.buckets().at(-1).vwap, 10.5);
  assert.equal(s.buckets().at(-1).count, 0);
  s.reset();
  assert.equal(s.buckets().length, 0);
  assert.equal(s.trades(), 0);
  assert.equal(s.addVwap(14 * S, 10.5), true);  // forgotten with the rest
});

test('columns merge buckets per pixel and leave gaps empty', () => {
  const s = seriesOf([[0, 10, 1], [S, 12, 2], [2 * S, 9, 3], [9 * S, 11, 4]]);
  s.addVwap(9 * S, 10.4);
  s.addTrade(10 * S, 99, 9);
  // Ten seconds on five columns: two seconds each; the bucket at the end is outside.
  const cols = chart.columnsOf(s.buckets(), 0, 10 * S, 5);
  assert.deepEqual(
      cols[0], {open: 10, high: 12, low: 10, close: 12, volume: 3, count: 2, vwap: null});
  assert.equal(cols[1].low, 9);
  assert.equal(cols[2], null);
  assert.equal(cols[3], null);
  assert.deepEqual([cols[4].close, cols[4].vwap], [11, 10.4]);
  // A window that starts inside the series skips what lies before it.
  assert.deepEqual(
      chart.columnsOf(s.buckets(), 2 * S, 4 * S, 2).map((c) => c && c.close), [9, null]);
  assert.deepEqual(chart.columnsOf(s.buckets(), 0, 10 * S, 0), []);
});

test('price scale: padding, a flat price, VWAP and the LULD band', () => {
  const col = (low, high, vwap = null) =>
      ({open: low, high, low, close: high, volume: 1, count: 1, vwap});
  const near = (got, want, name) => {
    assert.ok(
        Math.abs(got.min - want[0]) < 1e-9 && Math.abs(got.max - want[1]) < 1e-9,
        name + ': ' + JSON.stringify(got) + ' != ' + JSON.stringify(want));
  };
  const cases = [
    ['padded by 8% of the span', [col(10, 11)], null, [9.92, 11.08]],
    ['gaps ignored', [null, col(10, 11), null], null, [9.92, 11.08]],
    ['VWAP outside the trades', [col(10, 11, 12)], null, [9.84, 12.16]],
    ['a flat price gets a band', [col(100, 100)], null, [99.884, 100.116]],
    ['a flat low price gets at least a cent', [col(0.5, 0.5)], null, [0.4884, 0.5116]],
    ['limits within one span count', [col(10, 11)], {up: 11.5, down: 9.2}, [9.016, 11.684]],
    ['a far limit does not flatten the line', [col(10, 11)], {up: 15, down: 8.5}, [9.92, 11.08]],
    ['unknown limits', [col(10, 11)], {up: null, down: 0}, [9.92, 11.08]],
  ];
  for (const [name, cols, luld, want] of cases) {
    near(chart.priceScale(cols, luld), want, name);
  }
  assert.equal(chart.priceScale([null, null], {up: 11, down: 9}), null);
});

test('window: 30 minutes ending at the newest trade, scroll-back bounded by the first', () => {
  const hour = seriesOf([[0, 10, 1], [3600 * S, 10, 1]]).buckets();
  const latest = 3601 * S;
  assert.deepEqual(
      chart.viewWindow(hour, null, W), {start: latest - W, end: latest, following: true});
  assert.deepEqual(chart.endBounds(0, 3600 * S, W), {earliest: W, latest});
  const cases = [
    // [what, end asked for, window end shown, following]
    ['back 10 minutes', latest - 600 * S, latest - 600 * S, false],
    ['before the session start stops at its first window', -5 * W, W, false],
    ['past the newest follows again', latest + S, latest, true],
  ];
  for (const [name, asked, end, following] of cases) {
    const view = chart.viewWindow(hour, asked, W);
    assert.deepEqual([view.end, view.following], [end, following], name);
  }
  // Moving back, then forward past the newest, returns to following (null).
  const back = chart.movedEnd(hour, null, -0.1 * W, W);
  assert.equal(back, latest - 0.1 * W);
  assert.equal(chart.movedEnd(hour, back, -10 * W, W), W);
  assert.equal(chart.movedEnd(hour, back, 0.2 * W, W), null);
  // A session shorter than the window does not move at all.
  const short = seriesOf([[0, 10, 1], [120 * S, 10, 1]]).buckets();
  assert.equal(chart.movedEnd(short, null, -0.1 * W, W), null);
  // ... and is drawn whole, though over a minute at least.
  assert.deepEqual(chart.viewWindow(short, null, W), {start: 0, end: 121 * S, following: true});
  const first = seriesOf([[0, 10, 1]]).buckets();
  assert.deepEqual(chart.viewWindow(first, null, W), {start: -59 * S, end: S, following: true});
  assert.equal(chart.viewWindow([], null, W), null);
});

// A document with #chart, its canvas and the toolbar box, and an API that keeps listeners.
function fakePage() {
  const listeners = new Map();
  const node = () => ({
    style: {},
    dataset: {},
    checked: false,
    handlers: {},
    addEventListener(name, fn) { this.handlers[name] = fn; },
  });
  const ctx = new Proxy({}, {
    get: (o, k) =>
        (k === 'measureText' ? () => ({width: 20}) :
             k in o          ? o[k] :
                               () => {}),
    set: (o, k, v) => {
      o[k] = v;
      return true;
    }
  });
  const canvas = Object.assign(
      node(), {clientWidth: 240, clientHeight: 150, width: 0, height: 0, getContext: () => ctx});
  const box = Object.assign(node(), {querySelector: () => canvas});
  const checkbox = node();
  const frames = [];
  const win = {
    Date: {now: () => 1000 * S},
    devicePixelRatio: 1,
    requestAnimationFrame: (fn) => frames.push(fn),
    getComputedStyle: () => ({getPropertyValue: () => '#fff'}),
    addEventListener() {},
  };
  const doc = {body: {}, getElementById: (id) => ({chart: box, 'chart-checkbox': checkbox})[id]};
  const api = {listen: (name, fn) => listeners.set(name, fn)};
  const emit = (name, payload) => listeners.get(name)(payload);
  const panel = chart.createChartPanel(doc, api, win, console, String);
  const runFrames = () => {
    for (const fn of frames.splice(0)) fn();
  };
  return {panel, box, checkbox, frames, emit, runFrames};
}

test('panel: hidden draws nothing; shown, a burst is one frame; a connection resets it', () => {
  const p = fakePage();
  for (let i = 0; i < 100; i += 1) p.emit('trade-update', {price: 10 + i / 100, size: 1});
  assert.equal(p.frames.length, 0);
  assert.equal(p.box.style.display, 'none');

  p.emit('page-state', {trades: [{price: 10, size: 5}], chart_enabled: true});
  assert.equal(p.box.style.display, 'block');
  assert.equal(p.checkbox.checked, true);
  for (let i = 0; i < 100; i += 1) p.emit('trade-update', {price: 10 + i / 100, size: 1});
  p.emit('luld-update', {limit_up: 11, limit_down: 9});
  assert.equal(p.frames.length, 1);
  p.runFrames();
  assert.equal(p.box.dataset.trades, '101');  // the page-state's trade replaced the earlier
  p.runFrames();
  p.emit('depth-update', {vwap: 10.2});
  p.emit('depth-update', {vwap: 10.2});
  assert.equal(p.frames.length, 1);  // an unchanged VWAP asks for nothing more
  p.runFrames();

  p.emit('connection-status', {connected: false});
  assert.equal(p.frames.length, 0);
  p.emit('connection-status', {connected: true});
  p.runFrames();
  assert.equal(p.box.dataset.trades, '0');

  p.checkbox.checked = false;
  p.checkbox.handlers.change();
  assert.equal(p.box.style.display, 'none');
  p.emit('trade-update', {price: 10, size: 1});
  assert.equal(p.frames.length, 0);
});
