'use strict';
// Formatting, statistics and the small pure mappings of the page script.

const test = require('node:test');
const assert = require('node:assert/strict');
const page = require('../app.js');
const {rng, fakeTimers} = require('./helpers.js');

test('display formats', () => {
  const cases = [
    ['price 12.5', page.formatPrice(12.5), '12.50'],
    ['price 0.5', page.formatPrice(0.5), '0.5000'],
    ['price 1 (boundary)', page.formatPrice(1), '1.00'],
    ['price 0.99995 rounds up to 1', page.formatPrice(0.99995), '1.0000'],
    ['price 0.00005 tie', page.formatPrice(0.00005), '0.0001'],
    ['price 1.005 tie', page.formatPrice(1.005), '1.01'],
    ['price 100.125 tie', page.formatPrice(100.125), '100.13'],
    ['price negative below 1', page.formatPrice(-0.25), '-0.2500'],
    ['volume 1 250 000', page.formatVolume(1250000), '1.3M'],
    ['volume 1 000 000', page.formatVolume(1000000), '1.0M'],
    ['volume 12 500', page.formatVolume(12500), '13K'],
    ['volume 999 999 below a million', page.formatVolume(999999), '1000K'],
    ['volume 1 000', page.formatVolume(1000), '1K'],
    ['volume 950', page.formatVolume(950), '950'],
    ['volume 999.5 tie', page.formatVolume(999.5), '1000'],
    ['volume 2.5 tie', page.formatVolume(2.5), '3'],
    ['Z 0', page.formatSigned(0, 2), '+0.00'],
    ['Z -0', page.formatSigned(-0, 2), '+0.00'],
    ['Z 1.234', page.formatSigned(1.234, 2), '+1.23'],
    ['Z -1.235 tie', page.formatSigned(-1.235, 2), '-1.24'],
    ['CumΔ -0.05 tie', page.formatSigned(-0.05, 1), '-0.1'],
    ['null price', page.priceOrDash(null), '--'],
    ['missing price', page.priceOrDash(undefined), '--'],
  ];
  for (const [name, got, want] of cases) assert.equal(got, want, name);
});

test('formatFixed rounds ties away from zero where toFixed does not', () => {
  const cases = [
    [12.5, 0, '13'],
    [2.5, 0, '3'],
    [0.5, 0, '1'],
    [-2.5, 0, '-3'],
    [1.005, 2, '1.01'],  // toFixed gives 1.00: the double is 1.00499999999999989...
    [1.045, 2, '1.05'],  // toFixed gives 1.04
    [8.345, 2, '8.35'],  // toFixed gives 8.34
    [-1.005, 2, '-1.01'],
    [0.125, 2, '0.13'],
    [9.995, 2, '10.00'],
    [99.95, 1, '100.0'],
    [0.0001, 4, '0.0001'],
    [5e-7, 4, '0.0000'],
    [5e-5, 4, '0.0001'],
    [1e21, 2, '1000000000000000000000.00'],
    [123.456, 0, '123'],
    [7, 3, '7.000'],
    [0, 2, '0.00'],
  ];
  for (const [value, decimals, want] of cases) {
    assert.equal(page.formatFixed(value, decimals), want, `${value} at ${decimals}`);
  }
  assert.equal((1.005).toFixed(2), '1.00', 'premise: toFixed misses this tie');
});

test('formatFixed agrees with exact integer rounding on random decimals', () => {
  // A value written with d+1 decimals is rounded to d decimals by integer arithmetic on its
  // digits (half away from zero), independent of the string algorithm under test.
  const next = rng(20261216);
  for (let i = 0; i < 5000; i += 1) {
    const decimals = Math.floor(next() * 5);
    const scaled = BigInt(Math.floor(next() * 2e12)) * (next() < 0.3 ? -1n : 1n);
    const value = Number(scaled) / 10 ** (decimals + 1);
    const magnitude = scaled < 0n ? -scaled : scaled;
    const rounded = (magnitude + 5n) / 10n;
    let text = rounded.toString().padStart(decimals + 1, '0');
    if (decimals > 0) text = text.slice(0, -decimals) + '.' + text.slice(-decimals);
    if (scaled < 0n) text = '-' + text;
    assert.equal(page.formatFixed(value, decimals), text, `${value} at ${decimals}`);
  }
});

test('statistics texts and classes at their thresholds', () => {
  const base = {
    pressure: 1,
    pressure_z: 0,
    cumulative_delta: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0
  };
  const bull = 'stat-value stat-bull';
  const bear = 'stat-value stat-bear';
  const flat = 'stat-value';
  const cases = [
    ['stat-pressure', {pressure: 1.05}, '1.05', flat],
    ['stat-pressure', {pressure: 1.0501}, '1.05', bull],
    ['stat-pressure', {pressure: 0.95}, '0.95', flat],
    ['stat-pressure', {pressure: 0.9499}, '0.95', bear],
    ['stat-pressure', {pressure: null}, '--', flat],
    ['stat-zscore', {pressure_z: null}, '--', flat],
    ['stat-zscore', {pressure_z: 0}, '+0.00', flat],
    ['stat-zscore', {pressure_z: 1}, '+1.00', flat],
    ['stat-zscore', {pressure_z: 1.001}, '+1.00', bull],
    ['stat-zscore', {pressure_z: -1}, '-1.00', flat],
    ['stat-zscore', {pressure_z: -1.2}, '-1.20', bear],
    ['stat-delta', {cumulative_delta: 0.5}, '+0.5', flat],
    ['stat-delta', {cumulative_delta: 0.51}, '+0.5', bull],
    ['stat-delta', {cumulative_delta: -0.5}, '-0.5', flat],
    ['stat-delta', {cumulative_delta: -0.51}, '-0.5', bear],
    ['stat-delta', {cumulative_delta: 12.25}, '+12.3', bull],
    ['stat-ticks', {upticks: 8, downticks: 4}, '\u21918 \u21934', bull],
    ['stat-ticks', {upticks: 6, downticks: 4}, '\u21916 \u21934', flat],
    ['stat-ticks', {upticks: 4, downticks: 6}, '\u21914 \u21936', flat],
    ['stat-ticks', {upticks: 4, downticks: 7}, '\u21914 \u21937', bear],
    ['stat-vol', {total_volume: 1250000}, '1.3M', flat],
    ['stat-vwap', {vwap: 12.5}, '12.50', flat],
    ['stat-vwap', {vwap: 0.5}, '0.5000', flat],
  ];
  for (const [id, fields, text, cls] of cases) {
    const stats = page.depthStats(Object.assign({}, base, fields));
    assert.deepEqual(stats[id], {text, cls}, `${id} ${JSON.stringify(fields)}`);
  }
  // Volume and VWAP keep their previous text unless positive.
  const quiet = page.depthStats(Object.assign({}, base, {total_volume: 0, vwap: -1}));
  assert.equal(quiet['stat-vol'], undefined);
  assert.equal(quiet['stat-vwap'], undefined);
});

test('inside sizes: the best level of each side, empty without one', () => {
  const bids = [
    {price: 12.5, total_size: 500, exchanges: [['NSDQ', 300], ['ARCA', 200]]},
    {price: 12.49, total_size: 9000, exchanges: []}
  ];
  const asks = [{price: 12.52, exchanges: [['BATS', 400], ['IEX', 30]]}];
  assert.deepEqual(page.insideSizes({bids, asks}), {'tob-bid-size': '500', 'tob-ask-size': '430'});
  assert.deepEqual(
      page.insideSizes({bids: [], asks: null}), {'tob-bid-size': '', 'tob-ask-size': ''});
});

test('header: last, change since the first trade, high and low, from the start again', () => {
  const run = (prices) => prices.reduce((q, price) => page.nextQuote(q, {price}), null);
  const shown = (q) =>
      Object.entries(page.quoteStats(q)).map(([id, v]) => `${id}=${v.text} ${v.cls}`);
  assert.deepEqual(shown(run([12.5, 12.7, 12.3, 12.52])), [
    'stat-last=12.52 stat-value',
    'stat-change=+0.02 stat-value stat-bull',
    'stat-high=12.70 stat-value',
    'stat-low=12.30 stat-value',
  ]);
  const cases = [
    ['down', [0.5, 0.4987], '-0.0013 stat-value stat-bear'],
    ['a float remainder is no move', [0.3, 0.1 + 0.2], '+0.0000 stat-value'],
    ['back to the first price', [12.5, 13, 12.5], '+0.00 stat-value'],
  ];
  for (const [name, prices, want] of cases)
    assert.equal(shown(run(prices))[1], 'stat-change=' + want, name);
  // A trade without a price changes nothing; before the first trade (or after a clear) dashes.
  const q = run([10]);
  assert.equal(page.nextQuote(q, {price: null}), q);
  assert.equal(page.nextQuote(null, {price: 'x'}), null);
  assert.deepEqual(shown(null), [
    'stat-last=-- stat-value', 'stat-change=-- stat-value', 'stat-high=-- stat-value',
    'stat-low=-- stat-value'
  ]);
});

test('inside market and footer texts', () => {
  const full = page.depthSummary({best_bid: 12.5, best_ask: 12.52, spread: 0.02, update_count: 42});
  assert.deepEqual(full, {
    'tob-bid': '12.50',
    'tob-ask': '12.52',
    'tob-spread': '0.0200',
    'spread-display': 'Spread: $0.0200',
    'update-count': 'Updates: 42',
  });
  const wide = page.depthSummary({best_bid: 10, best_ask: 11.25, spread: 1.25, update_count: 1});
  assert.equal(wide['tob-spread'], '1.2500');
  assert.equal(wide['spread-display'], 'Spread: $1.25');
  const empty = page.depthSummary({best_bid: null, best_ask: null, spread: null, update_count: 0});
  assert.deepEqual(empty, {
    'tob-bid': '--',
    'tob-ask': '--',
    'tob-spread': '--',
    'spread-display': 'Spread: --',
    'update-count': 'Updates: 0',
  });
});

test('connection display per state and protocol', () => {
  assert.deepEqual(
      page.connectionView(true, 'quic'),
      {dot: 'connected', status: 'QUIC', button: 'Disconnect', buttonClass: 'connected'});
  assert.equal(page.connectionView(true, 'ws').status, 'WebSocket');
  assert.equal(page.connectionView(true, 'direct').status, 'WebSocket');
  assert.equal(page.connectionView(true, null).status, 'WebSocket');
  assert.deepEqual(
      page.connectionView(false, 'quic'),
      {dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: ''});

  // A page started while connected knows the symbol, not the protocol.
  const restored = [
    [true, 'ABAT', 'ABAT'],
    [true, '', 'Connected'],
    [true, null, 'Connected'],
    [false, 'ABAT', 'Disconnected'],
  ];
  for (const [connected, symbol, status] of restored) {
    const shown = page.connectionView(connected, null, symbol);
    assert.deepEqual(shown, Object.assign(page.connectionView(connected, 'ws'), {status}), symbol);
  }
});

test('company line', () => {
  const cases = [
    [
      {long_name: 'Acme Corp', industry: 'Tech', category: 'Software'},
      'Acme Corp | Tech / Software'
    ],
    [{long_name: 'Acme Corp', industry: '', category: 'Software'}, 'Acme Corp |  / Software'],
    [{long_name: 'Acme Corp', industry: 'Tech', category: ''}, 'Acme Corp | Tech / '],
    [{long_name: 'Acme Corp', industry: '', category: ''}, 'Acme Corp'],
    [null, ''],
  ];
  for (const [info, want] of cases)
    assert.equal(page.companyText(info), want, JSON.stringify(info));
});

test('keyboard shortcuts by focus', () => {
  const none = {ctrl: false, alt: false, meta: false};
  const ctrl = {ctrl: true, alt: false, meta: false};
  const alt = {ctrl: false, alt: true, meta: false};
  const meta = {ctrl: false, alt: false, meta: true};
  const ctrlAlt = {ctrl: true, alt: true, meta: false};
  const shift = {ctrl: false, alt: false, meta: false, shift: true};
  // key, modifiers, focus, action (null: not a shortcut there), default action cancelled.
  const cases = [
    [',', ctrl, 'symbol', 'open-settings', true],
    [',', ctrl, 'dialog', 'open-settings', true],
    [',', ctrlAlt, 'other', 'open-settings', true],
    [',', none, 'other', null],
    ['w', ctrl, 'symbol', 'close-window', true],
    ['W', ctrl, 'other', 'close-window', true],
    ['w', ctrl, 'dialog', 'close-window', true],
    ['w', none, 'other', null],
    ['Escape', none, 'symbol', 'toggle-settings', false],
    ['Escape', none, 'dialog', 'toggle-settings', false],
    ['Escape', ctrl, 'other', 'toggle-settings', false],
    ['Enter', none, 'symbol', 'connect', true],
    ['Enter', ctrl, 'symbol', 'connect', true],
    ['Enter', none, 'other', null],
    ['Enter', none, 'dialog', null],
    ['+', none, 'other', 'depth-up', false],
    ['=', none, 'other', 'depth-up', false],
    ['-', none, 'other', 'depth-down', false],
    ['+', none, 'symbol', null],
    ['-', none, 'symbol', null],
    ['-', none, 'dialog', null],
    ['=', ctrl, 'other', null],
    ['+', alt, 'other', null],
    ['-', meta, 'other', null],
    ['a', none, 'other', null],
    ['w', alt, 'other', null],
    // Ctrl with plus, minus or 0 is the window's zoom, never the depth.
    ['+', ctrl, 'other', null],
    ['-', ctrl, 'other', null],
    ['0', ctrl, 'other', null],
    // C switches the ladder layout, away from text entry; Ctrl+C is the browser's copy of the
    // selection, everywhere.
    ['c', none, 'other', 'toggle-compact', false],
    ['C', shift, 'other', 'toggle-compact', false],
    ['c', none, 'symbol', null],
    ['c', none, 'dialog', null],
    ['c', none, 'menu', null],
    ['c', alt, 'other', null],
    ['c', ctrl, 'other', null],
    ['c', ctrl, 'menu', null],
    // The copy menu: opened by its keys, and while open it takes Escape and the arrows.
    ['ContextMenu', none, 'other', 'open-menu', true],
    ['F10', shift, 'other', 'open-menu', true],
    ['F10', none, 'other', null],
    ['ContextMenu', none, 'symbol', null],
    ['Escape', none, 'menu', 'close-menu', true],
    ['ArrowDown', none, 'menu', 'menu-next', true],
    ['ArrowUp', none, 'menu', 'menu-previous', true],
    ['ArrowDown', none, 'other', null],
    ['+', none, 'menu', null],
    ['w', ctrl, 'menu', 'close-window', true],
  ];
  for (const [key, mods, focus, action, prevented] of cases) {
    const name = `${key} ${JSON.stringify(mods)} ${focus}`;
    const shortcut = page.keyShortcut(key, mods, focus);
    if (action === null) {
      assert.equal(shortcut, null, name);
    } else {
      assert.equal(shortcut.action, action, name);
      assert.equal(Boolean(shortcut.preventDefault), prevented, name);
    }
  }
});

test('depth steps stay within the slider range', () => {
  assert.equal(page.stepDepth(15, 1), 16);
  assert.equal(page.stepDepth(50, 1), 50);
  assert.equal(page.stepDepth(10, -1), 10);
  assert.equal(page.clampDepth(3), 10);
  assert.equal(page.clampDepth(80), 50);
  assert.equal(page.clampDepth(40), 40);
});

test('debouncer sends only the last value of a burst', () => {
  const timers = fakeTimers();
  const advance = (ms) => timers.advance(ms);
  const sent = [];
  const debouncer = page.createDebouncer(timers, 300, (v) => sent.push(v));
  for (const v of [16, 17, 18, 19]) {
    debouncer.schedule(v);
    advance(100);
  }
  assert.deepEqual(sent, []);
  advance(199);
  assert.deepEqual(sent, []);
  advance(1);
  assert.deepEqual(sent, [19]);
  debouncer.schedule(20);
  advance(300);
  assert.deepEqual(sent, [19, 20]);
});

test('settings fields from get_settings and save arguments', () => {
  assert.deepEqual(
      page.settingsFields(
          {remote: 'wss://h/api/ws/l2', api_key: 'k', protocol: '', quic_url: null}),
      {
        remote: 'wss://h/api/ws/l2',
        apiKey: 'k',
        protocol: 'ws',
        quicUrl: '',
      });
  assert.equal(page.settingsFields({protocol: 'quic'}).protocol, 'quic');
  assert.deepEqual(
      page.saveSettingsArgs(
          {remote: '  wss://h/x ', apiKey: ' key ', protocol: 'quic', quicUrl: ' quic://h:4433\t'}),
      {
        remote: 'wss://h/x',
        apiKey: ' key ',
        protocol: 'quic',
        quicUrl: 'quic://h:4433',
      });
});

test('feed data age', () => {
  // An age is cut to the unit shown, never rounded up: 0.29 s have not made 0.3 s yet.
  const cases = [
    ['none yet', null, '--'],
    ['missing', undefined, '--'],
    ['not a number', NaN, '--'],
    ['zero', 0, '0.0 s'],
    ['tenths', 200, '0.2 s'],
    ['tenths cut', 290, '0.2 s'],
    ['last tenth', 9999, '9.9 s'],
    ['whole seconds from 10 s', 10000, '10 s'],
    ['seconds cut', 14999, '14 s'],
    ['last second', 119999, '119 s'],
    ['minutes from 2 min', 120000, '2 min'],
    ['minutes cut', 185000, '3 min'],
    ['hours stay minutes', 7200000, '120 min'],
    ['clock skew', -40, '0.0 s'],
  ];
  for (const [name, ms, want] of cases) assert.equal(page.formatAge(ms), want, name);
});

test('palette names from the view preferences', () => {
  const cases = [
    [{palette: 'standard'}, 'standard'],
    [{palette: 'blue-orange'}, 'blue-orange'],
    [{palette: 'Blue-Orange'}, null],
    [{palette: 'toString'}, null],
    [{palette: 3}, null],
    [{}, null],
    [null, null],
    ['blue-orange', null],
  ];
  for (const [preferences, want] of cases)
    assert.equal(page.paletteOf(preferences), want, JSON.stringify(preferences));
});

test('the tape as tab-separated text', () => {
  assert.equal(page.tapeText([]), 'Time\tPrice\tSize\tExch\n');
  assert.equal(
      page.tapeText([
        ['09:30:02', '10.52', '200', 'ARCA'],
        ['reconnected 12:01:03'],
        ['09:30:01', '10.50', '100', ''],
      ]),
      'Time\tPrice\tSize\tExch\n09:30:02\t10.52\t200\tARCA\nreconnected 12:01:03\n' +
          '09:30:01\t10.50\t100\t\n');
});

test('aggressor classes, receive milliseconds and large trades from their inputs', () => {
  const cases = [
    ['buy', page.aggressorClass({aggressor: 'buy', received_ms: 1}), 'aggr-buy'],
    ['sell', page.aggressorClass({aggressor: 'sell'}), 'aggr-sell'],
    ['unknown', page.aggressorClass({aggressor: 'unknown'}), 'aggr-unknown'],
    ['a word the page does not know', page.aggressorClass({aggressor: 'BUY'}), 'aggr-unknown'],
    ['an inherited name', page.aggressorClass({aggressor: 'toString'}), 'aggr-unknown'],
    ['no detail', page.aggressorClass(null), 'aggr-unknown'],
    ['ms', page.receivedMsText({received_ms: 1766032201123}), ' .123'],
    ['ms padded', page.receivedMsText({received_ms: 1766032201007}), ' .007'],
    ['ms of a whole second', page.receivedMsText({received_ms: 1766032201000}), ' .000'],
    ['ms fractional', page.receivedMsText({received_ms: 5.9}), ' .005'],
    ['ms negative', page.receivedMsText({received_ms: -1}), ''],
    ['ms as text', page.receivedMsText({received_ms: '123'}), ''],
    ['ms missing', page.receivedMsText({}), ''],
    [
      'title', page.receivedTitle({received_ms: 42}, () => new Date(2024, 0, 2, 9, 30, 1)),
      'Received 09:30:01.042 (local)'
    ],
    ['title without a time', page.receivedTitle({}, () => new Date()), ''],
    ['large at the threshold', page.isLargeTrade(500, 500), true],
    ['large below it', page.isLargeTrade(499, 500), false],
    ['large off at 0', page.isLargeTrade(1e9, 0), false],
    ['large size not a number', page.isLargeTrade('900', 500), false],
    ['input empty is off', page.largeTradeInput(' '), 0],
    ['input a size', page.largeTradeInput(' 2500 '), 2500],
    ['input the most', page.largeTradeInput('1000000000'), 1000000000],
    ['input above the most', page.largeTradeInput('1000000001'), null],
    ['input fractional', page.largeTradeInput('10.5'), null],
    ['input negative', page.largeTradeInput('-5'), null],
    ['input words', page.largeTradeInput('lots'), null],
    ['preferences', page.largeTradeOf({palette: 'standard', large_trade: 300}), 300],
    ['preferences without', page.largeTradeOf({palette: 'standard'}), null],
    ['preferences negative', page.largeTradeOf({large_trade: -3}), null],
    ['preferences fractional', page.largeTradeOf({large_trade: 2.5}), null],
  ];
  for (const [name, got, want] of cases) assert.equal(got, want, name);
});

test('volume texts fit the levels they were sent for, or none', () => {
  const bids = [{price: 10}, {price: 9.99}];
  const asks = [{price: 10.01}];
  assert.deepEqual(
      page.volumeTexts({bids: [[1200, 300], [0, 0]], asks: [[0, 45]]}, bids, asks),
      [['1K/300', '0/45'], ['', '']]);
  assert.deepEqual(
      page.volumeTexts({bids: [[5, 'x'], null], asks: [[1, 1]]}, bids, asks),
      [['', '1/1'], ['', '']], 'a malformed pair is blank');
  const misfits = [
    ['another book', {bids: [[1, 1]], asks: [[1, 1]]}],
    ['no asks', {bids: [[1, 1], [1, 1]]}],
    ['not an object', 'volume'],
    ['none', null],
  ];
  for (const [name, volume] of misfits)
    assert.equal(page.volumeTexts(volume, bids, asks), null, name);
});
