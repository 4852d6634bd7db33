'use strict';
// The document and the page wiring, driven through a fake document parsed from index.html
// and a fake page API that records command calls and lets each test settle them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const page = require('../app.js');
const {parseHtml, pressKey} = require('./fake_dom.js');
const {fakeTimers} = require('./helpers.js');

const kPageDir = path.join(__dirname, '..');
const kHtml = fs.readFileSync(path.join(kPageDir, 'index.html'), 'utf8');

// A page API whose commands resolve with `results[name]` (a value, or a function of the
// arguments), or reject when the result is an Error (with its message as the plain string
// the shell sends).
function fakeApi(results) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    invoke(name, args) {
      calls.push(args === undefined ? [name] : [name, args]);
      let result = Object.prototype.hasOwnProperty.call(results, name) ? results[name] : null;
      if (typeof result === 'function') result = result(args);
      return result instanceof Error ? Promise.reject(result.message) : Promise.resolve(result);
    },
    listen(name, callback) {
      listeners.set(name, callback);
      return () => listeners.delete(name);
    },
    emit(name, payload) { listeners.get(name)(payload); },
    callsOf(name) { return calls.filter((c) => c[0] === name); },
  };
}

const kState = {
  symbol: null,
  connected: false,
  depth: 15,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

const settle = () => new Promise((resolve) => setImmediate(resolve));

// The page's clock: every `new Date()` it makes reads 12:01:03 local time.
function FixedDate() { return new Date(2024, 0, 2, 12, 1, 3); }

// Starts the page on a fresh document; returns what a test needs to drive and inspect it.
async function openPage(results = {}) {
  const doc = parseHtml(kHtml);
  const api = fakeApi(
      Object.assign({get_state: kState, get_view_preferences: {palette: 'standard'}}, results));
  const timers = fakeTimers();
  const alerts = [];
  const errors = [];
  // What the user has selected on the page, and what reached the clipboard.
  const selection = {text: ''};
  const clipboard = [];
  doc.execCommand = (command) => {
    if (command !== 'copy' || !doc.selectedField || !doc.selectedField.parentNode) return false;
    clipboard.push(doc.selectedField.value);
    return true;
  };
  const win = {
    getSelection: () => ({rangeCount: 0, toString: () => selection.text}),
    innerWidth: 760,
    innerHeight: 450,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    alert: (t) => alerts.push(t),
    Date: FixedDate,
    performance: {now: timers.now},
  };
  page.startPage(doc, api, win, {error: (...args) => errors.push(args.join(' '))});
  await settle();
  const $ = (id) => doc.getElementById(id);
  const text = (id) => $(id).textContent;
  return {doc, api, timers, alerts, errors, selection, clipboard, $, text};
}

// The tape's rows, newest first, across the groups the tape keeps them in.
const tapeRows = (p) => p.$('tas-body').childNodes.flatMap((group) => group.childNodes);

function depthUpdate(fields) {
  return Object.assign(
      {
        bids: [{price: 12.5, total_size: 500, exchanges: [['NSDQ', 300], ['ARCA', 200]]}],
        asks: [{price: 12.52, total_size: 400, exchanges: [['BATS', 400]]}],
        spread: 0.02,
        best_bid: 12.5,
        best_ask: 12.52,
        update_count: 7,
        pressure: 1.2,
        pressure_z: 0,
        cumulative_delta: -3,
        upticks: 8,
        downticks: 4,
        total_volume: 1250000,
        vwap: 12.5,
      },
      fields,
  );
}

function levels(n) {
  const out = [];
  for (let i = 0; i < n; i += 1)
    out.push({price: 20 - i, total_size: 100, exchanges: [['NSDQ', 100]]});
  return out;
}

test('document structure, texts and resources', () => {
  const doc = parseHtml(kHtml);
  assert.equal(doc.title, 'Depthboard');
  const ids = {
    'symbol-input': '',
    'connect-btn': 'Connect',
    'status-dot': '',
    'status-text': 'Disconnected',
    'depth-value': '15',
    'settings-btn': '',
    'depth-status-bar': '',
    'company-info': '',
    'stat-pressure': '--',
    'stat-zscore': '--',
    'stat-delta': '--',
    'stat-ticks': '--',
    'stat-vol': '--',
    'stat-vwap': '--',
    'tob-bid': '--',
    'tob-spread': '--',
    'tob-ask': '--',
    'luld-up': '--',
    'luld-down': '--',
    'tas-header': 'Time & Sales',
    'book-body': '',
    'tas-body': '',
    'spread-display': 'Spread: --',
    'update-count': 'Updates: 0',
    'apikey-toggle': '',
    'copy-selection': 'Copy',
    'copy-tape': 'Copy tape',
    'settings-save': 'Save',
    'settings-cancel': 'Cancel',
  };
  for (const [id, want] of Object.entries(ids)) {
    assert.ok(doc.getElementById(id), `#${id} exists`);
    assert.equal(doc.getElementById(id).textContent.trim(), want, `#${id} text`);
  }
  const containers = [
    'toolbar',         'depth-slider',      'stats-checkbox',    'aot-checkbox',
    'luld-checkbox',   'luld-dot',          'settings-overlay',  'settings-remote',
    'settings-apikey', 'settings-protocol', 'settings-quic-url', 'main-content',
    'book-side',       'stats-bar',         'volume-bar',        'book-fixed',
    'tob-area',        'luld-bar',          'book-container',    'tas-panel',
    'footer',
  ];
  for (const id of containers) assert.ok(doc.getElementById(id), `#${id} exists`);
  const body = doc.querySelectorAll('body')[0];
  assert.deepEqual(
      body.childNodes.filter((n) => n.nodeType === 1).map((n) => n.id),
      [
        'toolbar',
        'settings-overlay',
        'depth-status-bar',
        'company-info',
        'main-content',
        'footer',
        'copy-menu',
      ],
      'top-level order');
  const attr = (id, name) => doc.getElementById(id).getAttribute(name);
  assert.equal(attr('symbol-input', 'placeholder'), 'ABAT');
  assert.equal(attr('symbol-input', 'spellcheck'), 'false');
  assert.equal(attr('symbol-input', 'autocomplete'), 'off');
  assert.deepEqual(['min', 'max', 'value'].map((a) => attr('depth-slider', a)), ['10', '50', '15']);
  assert.equal(doc.getElementById('stats-checkbox').checked, true);
  assert.equal(doc.getElementById('aot-checkbox').checked, false);
  assert.equal(doc.getElementById('luld-checkbox').checked, false);
  assert.equal(attr('status-dot', 'class'), 'disconnected');
  assert.equal(attr('luld-dot', 'class'), 'luld-dot disconnected');
  assert.equal(attr('settings-btn', 'title'), 'Connection Settings (Ctrl+,)');
  assert.equal(attr('apikey-toggle', 'title'), 'Show/hide key');
  assert.equal(attr('settings-apikey', 'type'), 'password');
  assert.match(attr('settings-quic-url', 'placeholder'), /^quic:\/\/[^/:]+:4433$/);
  assert.deepEqual(
      doc.getElementById('settings-protocol')
          .options.map((o) => [o.getAttribute('value'), o.textContent]),
      [['ws', 'WebSocket'], ['quic', 'QUIC']],
  );
  assert.deepEqual(
      doc.getElementById('settings-palette')
          .options.map((o) => [o.getAttribute('value'), o.textContent]),
      [['standard', 'Standard'], ['blue-orange', 'Blue / orange (colour-blind)']],
  );
  assert.equal(body.getAttribute('data-palette'), 'standard');
  // The buttons' icons are drawn, in the text colour: no font may lack them.
  for (const [id, icons] of [['settings-btn', 1], ['apikey-toggle', 2]]) {
    const svgs = doc.getElementById(id).childNodes.filter((n) => n.tagName === 'SVG');
    assert.equal(svgs.length, icons, `#${id} icons`);
    for (const svg of svgs) assert.match(svg.innerHTML, /currentColor/, `#${id} colour`);
  }
  const labels = doc.querySelectorAll('label').map((l) => l.textContent.trim());
  const wantLabels = [
    'Depth',
    'Stats',
    'AOT',
    'LULD',
    'L2 WebSocket URL',
    'API Key',
    'Protocol',
    'QUIC URL',
    'Palette',
  ];
  for (const want of wantLabels) assert.ok(labels.includes(want), `label ${want}`);
  const th = doc.querySelectorAll('th').map((h) => h.textContent);
  assert.deepEqual(th, [
    'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', 'Vol B/S', 'Vol B/S', 'Time', 'Price', 'Size',
    'Exch'
  ]);
  const stats = doc.getElementById('stats-bar').textContent.replace(/\s+/g, ' ').trim();
  assert.equal(stats, 'Pressure-- | Z-- | CumΔ-- | Ticks--');
  assert.equal(doc.getElementById('luld-bar').textContent.replace(/\s+/g, ''), 'LU--|LD--');

  // What the content-security policy allows: external scripts (the chart before the page
  // that wires it in) and one style sheet, all relative; no inline script, no style element,
  // no event-handler attributes.
  const scripts = doc.querySelectorAll('script');
  assert.deepEqual(
      scripts.map((s) => [s.getAttribute('src'), s.textContent.trim()]),
      [['chart.js', ''], ['app.js', '']]);
  assert.equal(doc.querySelectorAll('style').length, 0);
  assert.deepEqual(doc.querySelectorAll('link').map((l) => l.getAttribute('href')), ['style.css']);
  doc.documentElement.walk((n) => {
    for (const name of n.attributes.keys())
      assert.ok(!name.startsWith('on'), `${n.tagName} ${name}`);
  });
});

test('page files load nothing from outside and use no eval', () => {
  const css = fs.readFileSync(path.join(kPageDir, 'style.css'), 'utf8');
  assert.doesNotMatch(css, /url\(|@import/);
  for (const name of ['app.js', 'chart.js']) {
    const js = fs.readFileSync(path.join(kPageDir, name), 'utf8');
    assert.doesNotMatch(js, /\beval\(|new Function|innerHTML\s*=|fetch\(|XMLHttpRequest/, name);
  }
  assert.doesNotMatch(kHtml, /https?:\/\//);
});

test('start-up while disconnected focuses the symbol field', async () => {
  const p = await openPage();
  assert.deepEqual(p.api.calls, [['get_state'], ['get_view_preferences'], ['request_page_state']]);
  assert.equal(p.doc.activeElement, p.$('symbol-input'));
  assert.equal(p.text('status-text'), 'Disconnected');
});

test('start-up restores a connected state', async () => {
  const p = await openPage({
    get_state: Object.assign({}, kState, {
      symbol: 'ABAT',
      connected: true,
      depth: 60,
      company_info: {long_name: 'Acme Corp', industry: 'Tech', category: 'Software'},
      stats_visible: false,
      always_on_top: true,
    }),
  });
  assert.equal(p.$('symbol-input').value, 'ABAT');
  assert.equal(p.$('depth-slider').value, '50', 'the slider stops at its end');
  assert.equal(p.text('depth-value'), '60', 'the label shows the stored depth');
  assert.equal(p.$('status-dot').className, 'connected');
  assert.equal(p.text('status-text'), 'ABAT');
  assert.equal(p.text('connect-btn'), 'Disconnect');
  assert.equal(p.$('connect-btn').className, 'connected');
  assert.equal(p.text('company-info'), 'Acme Corp | Tech / Software');
  assert.equal(p.$('stats-checkbox').checked, false);
  assert.equal(p.$('stats-bar').style.display, 'none');
  assert.equal(p.$('volume-bar').style.display, 'none');
  assert.equal(p.$('aot-checkbox').checked, true);
  assert.equal(p.$('luld-checkbox').checked, false);
  assert.notEqual(p.doc.activeElement, p.$('symbol-input'));

  const nameless = await openPage({get_state: Object.assign({}, kState, {connected: true})});
  assert.equal(nameless.text('status-text'), 'Connected');
});

test('a failed get_state is logged and the page goes on', async () => {
  const p = await openPage({get_state: new Error('no state')});
  assert.deepEqual(p.errors, ['init failed: no state']);
  assert.equal(p.doc.activeElement, p.$('symbol-input'));
});

test('connect by Enter, failure text, and the connection-status event', async () => {
  const p = await openPage({connect: new Error('relay unreachable')});
  const symbol = p.$('symbol-input');
  symbol.value = '   ';
  pressKey(p.doc, 'Enter');
  assert.equal(p.api.callsOf('connect').length, 0, 'a blank symbol does nothing');
  p.$('connect-btn').dispatch('click');
  assert.equal(p.api.callsOf('connect').length, 0);

  p.api.emit('trade-update', {time: 't1', price: 1, size: 1, exchange: 'X'});
  p.api.emit('depth-update', depthUpdate());
  symbol.value = ' abat ';
  pressKey(p.doc, 'Enter');
  assert.equal(symbol.value, 'ABAT');
  assert.equal(p.text('status-text'), 'Connecting\u2026');
  assert.equal(p.$('connect-btn').disabled, true);
  assert.equal(tapeRows(p).length, 0, 'the tape is emptied');
  for (const id
           of ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol',
               'stat-vwap']) {
    assert.equal(p.text(id), '--', id);
    assert.equal(p.$(id).className, 'stat-value', id);
  }
  assert.deepEqual(p.api.callsOf('connect'), [['connect', {symbol: 'ABAT', depth: 15}]]);
  await settle();
  assert.equal(p.text('status-text'), 'Error: relay unreachable');
  assert.equal(p.$('connect-btn').disabled, false);

  p.api.emit(
      'connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic'});
  assert.equal(p.text('status-text'), 'QUIC');
  assert.equal(p.$('status-dot').className, 'connected');
  assert.equal(p.text('connect-btn'), 'Disconnect');
  assert.equal(p.$('connect-btn').className, 'connected');

  p.api.emit(
      'connection-status', {connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null});
  assert.equal(p.text('status-text'), 'Disconnected');
  assert.equal(p.$('status-dot').className, 'disconnected');
  assert.equal(p.text('connect-btn'), 'Connect');
  assert.equal(p.$('connect-btn').className, '');
});

test('the first trade after a connect is flat', async () => {
  const p = await openPage();
  p.api.emit('trade-update', {time: 't1', price: 10, size: 1, exchange: 'X'});
  p.api.emit('trade-update', {time: 't2', price: 11, size: 1, exchange: 'X'});
  assert.equal(tapeRows(p)[0].className, 'tas-up');
  p.$('symbol-input').value = 'ABAT';
  p.$('connect-btn').dispatch('click');
  p.api.emit('trade-update', {time: 't3', price: 12, size: 1, exchange: ''});
  p.api.emit('trade-update', {time: 't4', price: 11.5, size: 1, exchange: 'X'});
  assert.deepEqual(tapeRows(p).map((r) => r.className), ['tas-down', 'tas-flat']);
});

test('the button disconnects while connected and is enabled again either way', async () => {
  const p = await openPage({disconnect: new Error('busy')});
  p.api.emit('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws'});
  assert.equal(p.text('status-text'), 'WebSocket');
  p.$('connect-btn').dispatch('click');
  assert.equal(p.$('connect-btn').disabled, true);
  assert.deepEqual(p.api.callsOf('disconnect'), [['disconnect']]);
  await settle();
  assert.equal(p.text('status-text'), 'Error: busy');
  assert.equal(p.$('connect-btn').disabled, false);
});

test('depth-update fills ladder, inside market, footer and statistics', async () => {
  const p = await openPage();
  p.api.emit('depth-update', depthUpdate());
  const rows = p.$('book-body')
                   .childNodes.map((r) => [r.className, r.childNodes.map((td) => td.textContent)]);
  assert.deepEqual(rows, [
    ['price-color-0', ['300', 'NSDQ', '12.50', '\u2502', '12.52', 'BATS', '400', '', '']],
    ['price-color-0', ['200', 'ARCA', '', '\u2502', '', '', '', '', '']],
  ]);
  const texts = {
    'tob-bid': '12.50',
    'tob-ask': '12.52',
    'tob-spread': '0.0200',
    'spread-display': 'Spread: $0.0200',
    'update-count': 'Updates: 7',
    'stat-pressure': '1.20',
    'stat-zscore': '+0.00',
    'stat-delta': '-3.0',
    'stat-ticks': '\u21918 \u21934',
    'stat-vol': '1.3M',
    'stat-vwap': '12.50',
  };
  for (const [id, want] of Object.entries(texts)) assert.equal(p.text(id), want, id);
  assert.equal(p.$('stat-pressure').className, 'stat-value stat-bull');
  assert.equal(p.$('stat-delta').className, 'stat-value stat-bear');
  assert.equal(p.$('stat-zscore').className, 'stat-value');

  // Volume and VWAP keep their text when the update carries none; null prices show "--".
  p.api.emit('depth-update', depthUpdate({
               bids: [],
               asks: [],
               best_bid: null,
               best_ask: null,
               spread: null,
               pressure_z: null,
               total_volume: 0,
               vwap: 0
             }));
  assert.equal(p.$('book-body').childNodes.length, 0);
  assert.equal(p.text('stat-vol'), '1.3M');
  assert.equal(p.text('stat-vwap'), '12.50');
  assert.equal(p.text('stat-zscore'), '--');
  assert.equal(p.text('tob-bid'), '--');
  assert.equal(p.text('spread-display'), 'Spread: --');
});

test('slider drag re-renders at once and sends one set_depth after 300 ms', async () => {
  const p = await openPage();
  p.api.emit('depth-update', depthUpdate({bids: levels(40), asks: levels(30)}));
  assert.equal(p.$('book-body').childNodes.length, 40);
  const slider = p.$('depth-slider');
  for (const v of ['20', '25', '12']) {
    slider.value = v;
    slider.dispatch('input');
    p.timers.advance(100);
  }
  assert.equal(p.text('depth-value'), '12');
  assert.equal(p.$('book-body').childNodes.length, 12, 'the ladder is cut locally');
  assert.equal(p.api.callsOf('set_depth').length, 0);
  p.timers.advance(200);
  assert.deepEqual(p.api.callsOf('set_depth'), [['set_depth', {depth: 12}]]);
  slider.value = '30';
  slider.dispatch('input');
  assert.equal(p.$('book-body').childNodes.length, 30, 'moving back shows the kept levels again');
});

test('depth keys step the slider, not in the symbol field, not past the ends', async () => {
  const p = await openPage();
  p.$('symbol-input').focus();
  assert.equal(pressKey(p.doc, '+').defaultPrevented, false, 'the field gets its character');
  assert.equal(p.$('depth-slider').value, '15');
  p.$('depth-slider').focus();
  assert.equal(pressKey(p.doc, '+').defaultPrevented, false);
  pressKey(p.doc, '=');
  assert.equal(p.$('depth-slider').value, '17');
  assert.equal(p.text('depth-value'), '17');
  p.timers.advance(300);
  assert.deepEqual(p.api.callsOf('set_depth'), [['set_depth', {depth: 17}]]);
  p.$('depth-slider').value = '10';
  p.$('depth-slider').dispatch('input');
  p.timers.advance(300);
  pressKey(p.doc, '-');
  p.timers.advance(300);
  assert.deepEqual(
      p.api.callsOf('set_depth').map((c) => c[1].depth), [17, 10],
      'no call when the value cannot change');
});

test('Ctrl+W closes the window from anywhere', async () => {
  const p = await openPage();
  p.$('symbol-input').focus();
  const event = pressKey(p.doc, 'w', {ctrlKey: true});
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(p.api.callsOf('close_window'), [['close_window']]);
});

test('check boxes call their commands; LULD off hides the band', async () => {
  const p = await openPage({set_luld_enabled: new Error('ignored')});
  const stats = p.$('stats-checkbox');
  stats.checked = false;
  stats.dispatch('change');
  assert.equal(p.$('stats-bar').style.display, 'none');
  assert.equal(p.$('volume-bar').style.display, 'none');
  stats.checked = true;
  stats.dispatch('change');
  assert.equal(p.$('stats-bar').style.display, 'flex');
  p.$('aot-checkbox').checked = true;
  p.$('aot-checkbox').dispatch('change');

  p.api.emit('luld-connection-status', {connected: true});
  assert.equal(p.$('luld-dot').className, 'luld-dot connected');
  p.api.emit('luld-update', {symbol: 'ABAT', limit_up: 13.75, limit_down: 0.5, indicator: null});
  assert.equal(p.text('luld-up'), '13.75');
  assert.equal(p.text('luld-down'), '0.5000');
  assert.equal(p.$('luld-bar').style.display, 'flex');
  const luld = p.$('luld-checkbox');
  luld.checked = false;
  luld.dispatch('change');
  assert.equal(p.$('luld-bar').style.display, 'none');
  assert.equal(p.text('luld-up'), '--');
  assert.equal(p.text('luld-down'), '--');
  assert.deepEqual(p.api.calls.slice(3), [
    ['set_stats_visible', {visible: false}],
    ['set_stats_visible', {visible: true}],
    ['set_always_on_top', {enabled: true}],
    ['set_luld_enabled', {enabled: false}],
  ]);

  p.api.emit('luld-update', {symbol: 'ABAT', limit_up: 14, limit_down: 11, indicator: null});
  p.api.emit('luld-connection-status', {connected: false});
  assert.equal(p.$('luld-dot').className, 'luld-dot disconnected');
  assert.equal(p.$('luld-bar').style.display, 'none');
  assert.equal(p.text('luld-up'), '--');
});

test('company-info and depth-status events', async () => {
  const p = await openPage();
  p.api.emit('company-info', {long_name: 'Acme Corp', industry: '', category: ''});
  assert.equal(p.text('company-info'), 'Acme Corp');
  p.api.emit('depth-status', 'Book stale');
  assert.equal(p.text('depth-status-bar'), 'Book stale');
  assert.equal(p.$('depth-status-bar').style.display, 'block');
  p.api.emit('depth-status', '');
  assert.equal(p.text('depth-status-bar'), '');
  assert.equal(p.$('depth-status-bar').style.display, 'none');
});

test('settings dialog: open, fill, eye toggle, save, cancel, backdrop', async () => {
  let saveResult = new Error('disk full');
  const p = await openPage({
    get_settings: {
      remote: 'wss://relay/api/ws/l2',
      api_key: 'secret',
      protocol: 'direct',
      quic_url: 'quic://relay:4433'
    },
    save_settings: () => saveResult,
  });
  const overlay = p.$('settings-overlay');
  const event = pressKey(p.doc, ',', {ctrlKey: true});
  assert.equal(event.defaultPrevented, true);
  await settle();
  assert.equal(overlay.style.display, 'flex');
  assert.equal(p.doc.activeElement, p.$('settings-apikey'));
  assert.equal(p.$('settings-remote').value, 'wss://relay/api/ws/l2');
  assert.equal(p.$('settings-apikey').value, 'secret');
  assert.equal(p.$('settings-protocol').value, '', 'an unknown protocol selects nothing');
  assert.equal(p.$('settings-quic-url').value, 'quic://relay:4433');

  p.$('apikey-toggle').dispatch('click');
  assert.equal(p.$('settings-apikey').type, 'text');
  assert.equal(p.$('apikey-toggle').title, 'Hide key');
  p.$('apikey-toggle').dispatch('click');
  assert.equal(p.$('settings-apikey').type, 'password');
  assert.equal(p.$('apikey-toggle').title, 'Show key');

  p.$('settings-remote').value = '  wss://other/api/ws/l2 ';
  p.$('settings-apikey').value = ' k ';
  p.$('settings-save').dispatch('click');
  assert.equal(p.$('settings-save').disabled, true);
  await settle();
  assert.deepEqual(p.api.callsOf('save_settings'), [
    [
      'save_settings',
      {remote: 'wss://other/api/ws/l2', apiKey: ' k ', protocol: '', quicUrl: 'quic://relay:4433'}
    ],
  ]);
  assert.deepEqual(p.alerts, ['Failed to save settings: disk full']);
  assert.equal(overlay.style.display, 'flex', 'a failed save keeps the dialog open');
  assert.equal(p.$('settings-save').disabled, false);

  saveResult = null;
  p.$('settings-save').dispatch('click');
  await settle();
  assert.equal(overlay.style.display, 'none');
  assert.equal(p.$('settings-save').disabled, false);

  // Escape toggles; Cancel and a click on the backdrop close; a click inside does not.
  pressKey(p.doc, 'Escape');
  await settle();
  assert.equal(overlay.style.display, 'flex');
  pressKey(p.doc, 'Escape');
  assert.equal(overlay.style.display, 'none');
  p.$('settings-btn').dispatch('click');
  await settle();
  p.$('settings-cancel').dispatch('click');
  assert.equal(overlay.style.display, 'none');
  p.$('settings-btn').dispatch('click');
  await settle();
  p.$('settings-remote').dispatch('mousedown');
  p.$('settings-remote').dispatch('click');
  assert.equal(overlay.style.display, 'flex');
  overlay.dispatch('mousedown');
  overlay.dispatch('click');
  assert.equal(overlay.style.display, 'none');
  assert.equal(p.api.callsOf('get_settings').length, 4);
});

test('a failed get_settings still shows the dialog', async () => {
  const p = await openPage({get_settings: new Error('locked')});
  p.$('settings-btn').dispatch('click');
  await settle();
  assert.deepEqual(p.errors, ['get_settings failed: locked']);
  assert.equal(p.$('settings-overlay').style.display, 'flex');
  assert.equal(p.doc.activeElement, p.$('settings-apikey'));
});

// A "feed-health" payload: live on the first connection unless overridden.
function health(fields) {
  return Object.assign(
      {
        state: 'live',
        reason: null,
        attempt: 1,
        retry_in_s: null,
        data_age_ms: 200,
        silent_ms: 100,
        missed: 0,
        session: 1,
      },
      fields,
  );
}

// What the page shows of the feed, in the terms a trader reads it.
function feedShown(p) {
  return {
    feed: p.doc.body.dataset.feed,
    badge: p.text('feed-badge'),
    age: p.text('feed-age'),
    reason: p.text('feed-reason'),
    banner: p.$('feed-alert').style.display === 'flex' ? p.text('feed-banner') : null,
    alarm: p.$('feed-alert').className === 'alarm',
    reconnect: p.$('feed-reconnect').style.display !== 'none',
    dimmed: p.$('main-content').className === 'feed-dimmed',
  };
}

test('feed health: badge, banner and dimming per state', async () => {
  const p = await openPage();
  assert.equal(p.doc.body.dataset.feed, undefined, 'no feed state before the first event');
  assert.equal(p.$('main-content').className, '');

  // One page through a sequence, so that each row also checks what the one before left.
  const cases = [
    [
      'live', {},
      {feed: 'live', badge: 'Live', age: '0.2 s', reason: '', banner: null, dimmed: false}
    ],
    [
      'stale',
      {state: 'stale', data_age_ms: 15000, silent_ms: 14200},
      {
        feed: 'stale',
        badge: 'Stale',
        age: '15 s',
        reason: '',
        banner: 'Relay silent for 14 s',
        alarm: true,
        reconnect: true,
        dimmed: true
      },
    ],
    [
      'quiet after stale',
      {state: 'quiet', data_age_ms: 65000, silent_ms: 900},
      {feed: 'quiet', badge: 'Quiet', age: '65 s', reason: '', banner: null, dimmed: false},
    ],
    [
      'reconnecting with a reason',
      {
        state: 'reconnecting',
        reason: 'connection refused',
        attempt: 4,
        retry_in_s: 3,
        data_age_ms: 200000,
        silent_ms: null
      },
      {
        feed: 'reconnecting',
        badge: 'Reconnecting',
        age: '3 min',
        reason: 'connection refused',
        banner: 'Reconnecting in 3 s (attempt 4): connection refused',
        alarm: true,
        reconnect: false,
        dimmed: true,
      },
    ],
    [
      'a rejected key leads the banner',
      {state: 'reconnecting', reason: 'API key rejected', attempt: 4, retry_in_s: 3},
      {
        banner: 'API key rejected \u2014 retrying in 3 s (attempt 4)',
        reason: 'API key rejected',
        dimmed: true
      },
    ],
    [
      'retry due now, no reason',
      {state: 'reconnecting', attempt: 2, retry_in_s: 0, data_age_ms: null},
      {banner: 'Reconnecting now (attempt 2)', reason: '', age: '--', alarm: true},
    ],
    [
      'connecting',
      {state: 'connecting', attempt: 2, data_age_ms: null, silent_ms: null},
      {feed: 'connecting', badge: 'Connecting', age: '--', banner: null, dimmed: false},
    ],
    [
      'disconnected by the user',
      {state: 'disconnected', data_age_ms: 9990, silent_ms: null},
      {
        feed: 'disconnected',
        badge: 'Disconnected',
        age: '9.9 s',
        banner: 'Disconnected',
        alarm: false,
        reconnect: false,
        dimmed: true,
      },
    ],
    [
      'a state the page does not know changes nothing',
      {state: 'bogus', data_age_ms: 1},
      {feed: 'disconnected', badge: 'Disconnected', banner: 'Disconnected', dimmed: true},
    ],
  ];
  for (const [name, fields, want] of cases) {
    p.api.emit('feed-health', health(fields));
    const shown = feedShown(p);
    for (const key of Object.keys(want)) assert.equal(shown[key], want[key], `${name}: ${key}`);
  }
  p.api.emit('feed-health', null);
  assert.equal(p.text('feed-badge'), 'Disconnected', 'an empty payload is ignored');

  // The reason may be cut in the toolbar; its tooltip keeps it whole.
  p.api.emit('feed-health', health({state: 'connecting', reason: 'TLS certificate not trusted'}));
  assert.equal(p.$('feed-reason').title, 'TLS certificate not trusted');
});

test('feed health: the page runs the ages on between events', async () => {
  const p = await openPage();
  p.api.emit('feed-health', health({state: 'quiet', data_age_ms: 9800}));
  assert.equal(p.text('feed-age'), '9.8 s');
  p.timers.advance(250);
  assert.equal(p.text('feed-age'), '10 s', 'four times a second while tenths are shown');
  p.timers.advance(949);
  assert.equal(p.text('feed-age'), '10 s');
  p.timers.advance(1);
  assert.equal(p.text('feed-age'), '11 s', 'then on the second');

  // Data arrived: the backend's next event starts the age again.
  p.timers.advance(400);
  p.api.emit('feed-health', health({state: 'live', data_age_ms: 30}));
  assert.equal(p.text('feed-age'), '0.0 s');
  p.timers.advance(1000);
  assert.equal(p.text('feed-age'), '1.0 s');

  // While stale the banner's silence runs on too.
  p.api.emit('feed-health', health({state: 'stale', data_age_ms: 130000, silent_ms: 10500}));
  assert.equal(p.text('feed-banner'), 'Relay silent for 10 s');
  p.timers.advance(500);
  assert.equal(p.text('feed-banner'), 'Relay silent for 11 s');
  assert.equal(p.text('feed-age'), '2 min');

  // A disconnect stops the clocks; nothing is left to wake the page.
  p.api.emit('feed-health', health({state: 'disconnected', data_age_ms: 4200, silent_ms: null}));
  p.timers.advance(5000);
  assert.equal(p.text('feed-age'), '4.2 s');
  assert.equal(p.timers.pending, 0);
});

test('the Reconnect button does what Enter in the symbol field does', async () => {
  const p = await openPage();
  p.api.emit('feed-health', health({state: 'stale', silent_ms: 12000}));
  p.api.emit('trade-update', {time: 't1', price: 1, size: 1, exchange: 'X'});
  p.$('symbol-input').value = ' abat ';
  p.$('feed-reconnect').dispatch('click');
  assert.equal(p.$('symbol-input').value, 'ABAT');
  assert.equal(p.text('status-text'), 'Connecting\u2026');
  assert.equal(tapeRows(p).length, 0);
  assert.deepEqual(p.api.callsOf('connect'), [['connect', {symbol: 'ABAT', depth: 15}]]);
});

test('a book that did not come over the current connection is never shown as live', async () => {
  const p = await openPage();
  const live = health({state: 'live'});
  p.api.emit('connection-status', {connected: true, symbol: 'ACME', ibkr_rows: 10, protocol: 'ws'});
  p.api.emit('depth-update', depthUpdate({best_bid: 12.52}));
  p.api.emit('feed-health', live);
  assert.equal(feedShown(p).dimmed, false);
  assert.equal(p.text('tob-flag'), 'LOCKED');

  // The backend reconnects the same symbol (LULD box, saved settings): the ladder on screen
  // is the old connection's until the new one's first depth-update, whatever the feed says.
  p.api.emit('connection-status', {connected: true, symbol: 'ACME', ibkr_rows: 10, protocol: 'ws'});
  p.api.emit('feed-health', health({state: 'connecting', data_age_ms: null, session: 0}));
  assert.equal(feedShown(p).dimmed, true);
  p.api.emit('feed-health', live);
  assert.equal(feedShown(p).dimmed, true, 'trades alone do not renew the book');
  p.api.emit('depth-update', depthUpdate({}));
  assert.equal(feedShown(p).dimmed, false);

  // The user's connect to another symbol empties the ladder and the inside market at once.
  p.$('symbol-input').value = 'abat';
  p.$('symbol-input').focus();
  pressKey(p.doc, 'Enter');
  assert.equal(p.$('book-body').childNodes.length, 0);
  for (const id of ['tob-bid', 'tob-ask', 'tob-spread']) assert.equal(p.text(id), '--', id);
  assert.equal(p.text('spread-display'), 'Spread: --');
  assert.equal(p.text('tob-flag'), '');
  p.api.emit('feed-health', health({state: 'connecting', data_age_ms: null, session: 0}));
  assert.equal(feedShown(p).dimmed, false, 'an empty ladder has nothing to warn about');
});

test('missed messages mark the footer and the book until they return to 0', async () => {
  const p = await openPage();
  assert.equal(p.text('gap-count'), '');
  p.api.emit('feed-health', health({missed: 12}));
  assert.equal(p.text('gap-count'), 'Missed: 12');
  assert.equal(p.$('book-incomplete').style.display, 'block');
  assert.match(p.text('book-incomplete'), /incomplete/i);
  p.api.emit('feed-health', health({state: 'quiet', missed: 13}));
  assert.equal(p.text('gap-count'), 'Missed: 13');
  p.api.emit('feed-health', health({missed: 0}));
  assert.equal(p.text('gap-count'), '');
  assert.equal(p.$('book-incomplete').style.display, 'none');
});

test('a locked or crossed inside market is flagged', async () => {
  const p = await openPage();
  const cases = [
    ['crossed', 12.52, 12.5, 'CROSSED', 'crossed'],
    ['normal after crossed', 12.5, 12.52, '', ''],
    ['locked', 12.5, 12.5, 'LOCKED', 'locked'],
    ['no bid', null, 12.5, '', ''],
    ['locked again', 0.5, 0.5, 'LOCKED', 'locked'],
    ['no ask', 12.5, null, '', ''],
  ];
  for (const [name, bid, ask, text, cls] of cases) {
    const spread = bid !== null && ask !== null ? ask - bid : null;
    p.api.emit('depth-update', depthUpdate({best_bid: bid, best_ask: ask, spread}));
    assert.equal(p.text('tob-flag'), text, name);
    assert.equal(p.$('tob-flag').className, cls, name);
  }
  p.api.emit('depth-update', depthUpdate({best_bid: 12.52, best_ask: 12.5, spread: -0.02}));
  assert.equal(p.text('tob-spread'), '-0.0200', 'the spread keeps its own text');
  assert.equal(p.text('tob-bid'), '12.52');
});

test('a transport reconnect marks the tape; the user\'s connect does not', async () => {
  const p = await openPage();
  const rows = () =>
      tapeRows(p).map((r) => [r.className, r.childNodes.map((td) => td.textContent).join(' ')]);
  const trade = (time, price) =>
      p.api.emit('trade-update', {time, price, size: 100, exchange: 'NSDQ'});

  // A page that starts on a running feed has seen no session before: no mark.
  p.api.emit('feed-health', health({session: 3}));
  assert.deepEqual(rows(), []);

  p.$('symbol-input').value = 'ABAT';
  pressKey(p.doc, 'Enter');
  p.api.emit('feed-health', health({state: 'connecting', session: 0}));
  p.api.emit('feed-health', health({session: 1}));
  trade('t1', 10);
  p.api.emit('feed-health', health({session: 1}));
  p.api.emit('feed-health', health({state: 'reconnecting', session: 1, retry_in_s: 5}));
  assert.deepEqual(rows(), [['tas-flat', 't1 10.00 100 NSDQ']]);
  p.api.emit('feed-health', health({state: 'connecting', session: 1}));
  p.api.emit('feed-health', health({session: 2}));
  p.api.emit('feed-health', health({session: 2}));
  trade('t2', 10.5);
  assert.deepEqual(rows(), [
    ['tas-up', 't2 10.50 100 NSDQ'],
    ['tas-separator', 'reconnected 12:01:03'],
    ['tas-flat', 't1 10.00 100 NSDQ'],
  ]);
  assert.equal(tapeRows(p)[1].firstChild.getAttribute('colspan'), '4');

  // Connecting again (here from a stale session 2 to a fresh 1, then 2) empties the tape and
  // starts counting afresh: only the reconnect after it is marked.
  pressKey(p.doc, 'Enter');
  p.api.emit('feed-health', health({session: 2}));  // still from the old connection
  p.api.emit('feed-health', health({session: 1}));
  trade('t3', 11);
  assert.deepEqual(rows(), [['tas-flat', 't3 11.00 100 NSDQ']]);
  p.api.emit('feed-health', health({session: 2}));
  assert.deepEqual(rows()[0], ['tas-separator', 'reconnected 12:01:03']);
});

test('page-state restores the page; later events apply on top', async () => {
  const p = await openPage({
    get_state: Object.assign({}, kState, {symbol: 'ABAT', connected: true}),
  });
  assert.deepEqual(p.api.calls, [['get_state'], ['get_view_preferences'], ['request_page_state']]);
  p.api.emit('trade-update', {time: 'old', price: 99, size: 1, exchange: 'X'});

  p.api.emit('page-state', {
    depth_update: depthUpdate({update_count: 42}),
    trades: [
      {time: 't1', price: 10, size: 100, exchange: 'NSDQ'},
      {time: 't2', price: 11, size: 200, exchange: 'ARCA'},
      {time: 't3', price: 10.5, size: 300, exchange: ''},
    ],
    company_info: {long_name: 'Acme Corp', industry: 'Tech', category: 'Software'},
    depth_status: 'Book resynchronising',
    luld_connection: {connected: true},
    luld_update: {symbol: 'ABAT', limit_up: 13.75, limit_down: 11.25, indicator: null},
    feed_health: health({state: 'stale', data_age_ms: 12000, silent_ms: 11000, session: 2}),
    luld_enabled: true,
  });
  const tape = () =>
      tapeRows(p).map((r) => [r.className, r.childNodes.map((td) => td.textContent).join(' ')]);
  assert.deepEqual(tape(), [
    ['tas-down', 't3 10.50 300 '],
    ['tas-up', 't2 11.00 200 ARCA'],
    ['tas-flat', 't1 10.00 100 NSDQ'],
  ]);
  assert.equal(p.text('update-count'), 'Updates: 42');
  assert.equal(p.$('book-body').childNodes.length, 2);
  assert.equal(p.text('company-info'), 'Acme Corp | Tech / Software');
  assert.equal(p.text('depth-status-bar'), 'Book resynchronising');
  assert.equal(p.$('luld-checkbox').checked, true);
  assert.equal(p.$('luld-dot').className, 'luld-dot connected');
  assert.equal(p.$('luld-bar').style.display, 'flex');
  assert.equal(p.text('luld-up'), '13.75');
  assert.equal(feedShown(p).badge, 'Stale');
  assert.equal(feedShown(p).banner, 'Relay silent for 11 s');
  assert.equal(p.api.callsOf('set_luld_enabled').length, 0, 'restoring the box sends nothing');

  // Newer events: a trade compares with the last replayed one; the feed moves on; the next
  // session is a reconnect the page has not seen yet.
  p.api.emit('trade-update', {time: 't4', price: 10.6, size: 1, exchange: 'X'});
  p.api.emit('feed-health', health({session: 3}));
  assert.deepEqual(tape().slice(0, 3), [
    ['tas-separator', 'reconnected 12:01:03'],
    ['tas-up', 't4 10.60 1 X'],
    ['tas-down', 't3 10.50 300 '],
  ]);
  assert.equal(feedShown(p).badge, 'Live');
  assert.equal(feedShown(p).dimmed, false);
  p.api.emit('company-info', {long_name: 'Other Inc', industry: '', category: ''});
  assert.equal(p.text('company-info'), 'Other Inc');
});

test('page-state with parts missing leaves them as they are', async () => {
  const p = await openPage({
    get_state: Object.assign({}, kState, {company_info: {long_name: 'Acme Corp'}}),
  });
  p.api.emit('luld-connection-status', {connected: true});
  p.api.emit('luld-update', {symbol: 'ABAT', limit_up: 14, limit_down: 11, indicator: null});
  p.api.emit('trade-update', {time: 't1', price: 10, size: 1, exchange: 'X'});
  p.api.emit('page-state', {
    depth_update: null,
    trades: [],
    company_info: null,
    depth_status: null,
    luld_connection: null,
    luld_update: {symbol: 'ABAT', limit_up: 14, limit_down: 11, indicator: null},
    feed_health: null,
    luld_enabled: false,
  });
  assert.equal(p.text('company-info'), 'Acme Corp');
  assert.equal(tapeRows(p).length, 0, 'an empty list is an empty tape');
  assert.equal(p.$('luld-checkbox').checked, false);
  assert.equal(p.$('luld-bar').style.display, 'none', 'LULD off shows no band');
  assert.equal(p.text('luld-up'), '--');
  assert.equal(p.doc.body.dataset.feed, undefined);
  p.api.emit('trade-update', {time: 't2', price: 11, size: 1, exchange: 'X'});
  assert.equal(tapeRows(p)[0].className, 'tas-flat', 'no price before the replay');
});

test('a failed request_page_state goes to the console only', async () => {
  const p = await openPage({request_page_state: new Error('no backend')});
  assert.deepEqual(p.errors, ['request_page_state failed: no backend']);
  assert.equal(p.text('status-text'), 'Disconnected');
  assert.deepEqual(p.alerts, []);
});

test('settings that cannot work are refused in the dialog', async () => {
  const p =
      await openPage({get_settings: {remote: '', api_key: 'k', protocol: 'ws', quic_url: ''}});
  const range = 'Port must be 1\u201365535';
  // protocol, relay URL, QUIC URL, message at the relay URL, message at the QUIC URL.
  const refused = [
    ['ws', 'http://relay/api', '', 'Must start with ws:// or wss://', ''],
    ['ws', 'relay/api', '', 'Must start with ws:// or wss://', ''],
    ['ws', 'wss:///api', '', 'Must include a host', ''],
    ['ws', 'wss://:443/api', '', 'Must include a host', ''],
    ['ws', 'wss://[::1/api', '', 'Must include a host', ''],
    ['ws', 'ws://relay:0/api', '', range, ''],
    ['ws', 'ws://relay:65536', '', range, ''],
    ['ws', 'ws://relay:http', '', range, ''],
    ['ws', 'wss://re lay/api', '', 'Must not contain spaces', ''],
    ['ws', 'wss://me@relay/api', '', 'Must not contain a user name', ''],
    ['ws', '  ', 'quic://relay:4433', 'Required for WebSocket', ''],
    ['ws', 'wss://relay/api', 'quic://relay', '', 'Must be quic://host:port'],
    ['quic', 'wss://relay/api', '', '', 'Required for QUIC'],
    ['quic', '', 'relay:4433', '', 'Must be quic://host:port'],
    ['quic', '', 'quic://relay:4433/l2', '', 'Must be quic://host:port'],
    ['quic', '', 'quic://:4433', '', 'Must be quic://host:port'],
    ['quic', '', 'QUIC://relay:4433', '', 'Must be quic://host:port'],
    ['quic', '', 'quic://relay:0', '', range],
    ['quic', '', 'quic://relay:99999', '', range],
    ['quic', 'ws:/relay', 'quic://relay:4433', 'Must start with ws:// or wss://', ''],
    [
      'ws', 'ftp://relay', 'quic://relay', 'Must start with ws:// or wss://',
      'Must be quic://host:port'
    ],
  ];
  const accepted = [
    ['ws', 'wss://relay/api/ws/l2', ''],
    ['ws', ' WSS://127.0.0.1:8443/api ', 'quic://relay:4433'],
    ['ws', 'ws://[::1]:9000', ''],
    ['quic', '', ' quic://[::1]:4433 '],
    ['quic', 'ws://relay', 'quic://relay.example:1'],
    ['quic', '', 'quic://10.0.0.1:65535'],
  ];
  const fill = (protocol, remote, quicUrl) => {
    p.$('settings-protocol').value = protocol;
    p.$('settings-remote').value = remote;
    p.$('settings-quic-url').value = quicUrl;
  };
  p.$('settings-btn').dispatch('click');
  await settle();
  for (const [protocol, remote, quicUrl, remoteError, quicError] of refused) {
    const name = `${protocol} "${remote}" "${quicUrl}"`;
    fill(protocol, remote, quicUrl);
    p.$('settings-save').dispatch('click');
    await settle();
    assert.equal(p.text('remote-error'), remoteError, name);
    assert.equal(p.text('quic-url-error'), quicError, name);
    assert.equal(p.$('settings-overlay').style.display, 'flex', name);
    assert.equal(p.$('settings-save').disabled, false, name);
    assert.equal(
        p.doc.activeElement, remoteError ? p.$('settings-remote') : p.$('settings-quic-url'), name);
  }
  assert.equal(p.api.callsOf('save_settings').length, 0, 'nothing refused was saved');

  // A message from the last refusal goes when the dialog is opened again.
  p.$('settings-cancel').dispatch('click');
  p.$('settings-btn').dispatch('click');
  await settle();
  assert.equal(p.text('remote-error'), '');
  assert.equal(p.text('quic-url-error'), '');

  for (const [protocol, remote, quicUrl] of accepted) {
    const name = `${protocol} "${remote}" "${quicUrl}"`;
    if (p.$('settings-overlay').style.display !== 'flex') {
      p.$('settings-btn').dispatch('click');
      await settle();
    }
    fill(protocol, remote, quicUrl);
    p.$('settings-save').dispatch('click');
    await settle();
    assert.deepEqual(
        p.api.callsOf('save_settings').pop(),
        ['save_settings', {remote: remote.trim(), apiKey: 'k', protocol, quicUrl: quicUrl.trim()}],
        name);
    assert.equal(p.$('settings-overlay').style.display, 'none', name);
  }

  // A successful save clears what an earlier refusal showed.
  p.$('settings-btn').dispatch('click');
  await settle();
  fill('quic', '', 'quic://relay');
  p.$('settings-save').dispatch('click');
  assert.equal(p.text('quic-url-error'), 'Must be quic://host:port');
  fill('quic', '', 'quic://relay:4433');
  p.$('settings-save').dispatch('click');
  await settle();
  assert.equal(p.text('quic-url-error'), '');
});

test('the palette: restored at start, chosen in the dialog, kept on failures', async () => {
  const p = await openPage({get_view_preferences: {palette: 'blue-orange'}, set_palette: null});
  assert.equal(p.doc.body.dataset.palette, 'blue-orange');
  assert.equal(p.$('settings-palette').value, 'blue-orange');
  p.$('settings-palette').value = 'standard';
  p.$('settings-palette').dispatch('change');
  assert.equal(p.doc.body.dataset.palette, 'standard', 'applies at once');
  assert.deepEqual(p.api.callsOf('set_palette'), [['set_palette', {palette: 'standard'}]]);
  assert.deepEqual(p.errors, []);

  // A backend without the commands: the page stays standard and says why in the console.
  const old = await openPage({
    get_view_preferences: new Error('unknown command'),
    set_palette: new Error('unknown command'),
  });
  assert.equal(old.doc.body.dataset.palette, 'standard');
  old.$('settings-palette').value = 'blue-orange';
  old.$('settings-palette').dispatch('change');
  await settle();
  assert.equal(old.doc.body.dataset.palette, 'blue-orange', 'still applied for this run');
  assert.deepEqual(old.errors, [
    'get_view_preferences failed: unknown command',
    'set_palette failed: unknown command',
  ]);
  assert.deepEqual(old.alerts, []);

  const odd = await openPage({get_view_preferences: {palette: 'neon'}});
  assert.equal(odd.doc.body.dataset.palette, 'standard');
  assert.equal(odd.errors.length, 1);
  assert.match(odd.errors[0], /neon/);
});

test('the copy menu copies the selection or the tape and gives the focus back', async () => {
  const p = await openPage();
  const menu = p.$('copy-menu');
  p.api.emit('trade-update', {time: '09:30:01', price: 10.5, size: 100, exchange: 'NSDQ'});
  p.api.emit('trade-update', {time: '09:30:02', price: 10.52, size: 200, exchange: ''});
  p.$('book-container').focus();

  // Nothing selected: "Copy" is disabled and the focus starts on "Copy tape".
  const opened = p.$('tas-body').dispatch('contextmenu', {clientX: 700, clientY: 100});
  assert.equal(opened.defaultPrevented, true, 'the browser menu stays shut');
  assert.equal(menu.className, 'open');
  assert.equal(p.$('copy-selection').disabled, true);
  assert.equal(p.doc.activeElement, p.$('copy-tape'));
  assert.equal(menu.style.top, '100px');
  assert.equal(pressKey(p.doc, 'ArrowDown').defaultPrevented, true);
  assert.equal(p.doc.activeElement, p.$('copy-tape'), 'the only enabled item');
  p.$('copy-tape').dispatch('click');
  assert.deepEqual(
      p.clipboard,
      ['Time\tPrice\tSize\tExch\n09:30:02\t10.52\t200\t\n09:30:01\t10.50\t100\tNSDQ\n']);
  assert.equal(menu.className, '');
  assert.equal(p.doc.activeElement, p.$('book-container'), 'focus back where it was');
  assert.equal(p.doc.querySelectorAll('textarea').length, 0, 'the copy buffer is gone');

  // With a selection, from the keyboard: Copy copies it; arrows move, Escape closes first.
  p.selection.text = '10.52';
  assert.equal(pressKey(p.doc, 'ContextMenu').defaultPrevented, true);
  assert.equal(p.$('copy-selection').disabled, false);
  assert.equal(p.doc.activeElement, p.$('copy-selection'));
  pressKey(p.doc, 'ArrowDown');
  assert.equal(p.doc.activeElement, p.$('copy-tape'));
  pressKey(p.doc, 'ArrowDown');
  assert.equal(p.doc.activeElement, p.$('copy-selection'));
  assert.equal(pressKey(p.doc, 'Escape').defaultPrevented, true);
  assert.equal(menu.className, '');
  assert.equal(p.$('settings-overlay').style.display, undefined, 'Escape closed the menu only');
  pressKey(p.doc, 'F10', {shiftKey: true});
  p.$('copy-selection').dispatch('click');
  assert.equal(p.clipboard[1], '10.52');

  // A press elsewhere closes it; the text fields keep their own menu.
  p.$('company-info').dispatch('contextmenu', {clientX: 5, clientY: 5});
  p.$('footer').dispatch('mousedown');
  assert.equal(menu.className, '');
  const field = p.$('symbol-input').dispatch('contextmenu', {clientX: 5, clientY: 5});
  assert.equal(field.defaultPrevented, false);
  assert.equal(menu.className, '');
});

test('the compact ladder: restored, switched by check box and key, remembered', async () => {
  const p = await openPage({
    get_view_preferences: {palette: 'standard', ladder: 'compact'},
    set_ladder: null,
  });
  const rows = () =>
      p.$('book-body').childNodes.map((r) => r.childNodes.map((td) => td.textContent));
  assert.equal(p.doc.body.dataset.ladder, 'compact');
  assert.equal(p.$('compact-checkbox').checked, true);
  p.api.emit('depth-update', depthUpdate());
  assert.deepEqual(rows(), [['500', '2', '12.50', '\u2502', '12.52', '1', '400', '', '']]);
  assert.equal(
      p.$('book-body').firstChild.title, 'Bid 12.50: NSDQ 300, ARCA 200\nAsk 12.52: BATS 400');
  assert.equal(p.text('ladder-bid-venues'), 'Ven');
  assert.equal(p.text('tob-bid-size'), '500');
  assert.equal(p.text('tob-ask-size'), '400');

  p.$('book-container').focus();
  pressKey(p.doc, 'c');
  assert.equal(p.doc.body.dataset.ladder, 'venues');
  assert.equal(p.$('compact-checkbox').checked, false);
  assert.equal(p.text('ladder-ask-venues'), 'Exch');
  assert.equal(rows().length, 2, 'a row per venue again, from the last book');
  assert.equal(p.$('book-body').firstChild.title, '');
  p.$('compact-checkbox').checked = true;
  p.$('compact-checkbox').dispatch('change');
  assert.equal(p.doc.body.dataset.ladder, 'compact');
  assert.equal(rows().length, 1);
  assert.deepEqual(
      p.api.callsOf('set_ladder'),
      [['set_ladder', {mode: 'venues'}], ['set_ladder', {mode: 'compact'}]]);
  assert.deepEqual(p.errors, []);

  // Left out by the backend: the venues ladder, silently; a name the page lacks is said.
  const plain = await openPage();
  assert.equal(plain.doc.body.dataset.ladder, 'venues');
  assert.deepEqual(plain.errors, []);
  const odd = await openPage({get_view_preferences: {palette: 'standard', ladder: 'dense'}});
  assert.equal(odd.doc.body.dataset.ladder, 'venues');
  assert.equal(odd.errors.length, 1);
  assert.match(odd.errors[0], /dense/);
});

test('the header follows the tape and starts again on connect', async () => {
  const p = await openPage();
  for (const price of [10.5, 10.8, 10.2, 10.55])
    p.api.emit('trade-update', {time: '09:30:01', price, size: 100, exchange: 'NSDQ'});
  const header = () => ['stat-last', 'stat-change', 'stat-high', 'stat-low'].map(p.text);
  assert.deepEqual(header(), ['10.55', '+0.05', '10.80', '10.20']);
  assert.equal(p.$('stat-change').className, 'stat-value stat-bull');
  p.$('symbol-input').value = 'abat';
  p.$('connect-btn').dispatch('click');
  assert.deepEqual(header(), ['--', '--', '--', '--']);
  assert.equal(p.$('stat-change').className, 'stat-value');
  p.api.emit('trade-update', {time: '09:30:02', price: 3, size: 1, exchange: 'ARCA'});
  assert.deepEqual(header(), ['3.00', '+0.00', '3.00', '3.00']);
});

test(
    'tape rows take their aggressor from the trade-detail after them, ticks unchanged',
    async () => {
      const p = await openPage();
      const classes = () => tapeRows(p).map((r) => r.className);
      p.api.emit('trade-update', {time: '09:30:01', price: 10, size: 100, exchange: 'X'});
      p.api.emit('trade-detail', {aggressor: 'buy', received_ms: 1766032201123});
      p.api.emit('trade-update', {time: '09:30:01', price: 9.99, size: 100, exchange: 'X'});
      p.api.emit('trade-detail', {aggressor: 'sell', received_ms: 1766032201124});
      p.api.emit('trade-update', {time: '09:30:01', price: 9.99, size: 100, exchange: 'X'});
      p.api.emit('trade-detail', {aggressor: 'sideways', received_ms: 1766032201990});
      assert.deepEqual(
          classes(), ['tas-flat aggr-unknown', 'tas-down aggr-sell', 'tas-flat aggr-buy']);
      const newest = tapeRows(p)[0];
      assert.deepEqual(
          newest.childNodes.map((td) => td.className), ['', 'tas-flat', 'tas-flat', '']);
      assert.equal(newest.childNodes[0].textContent, '09:30:01 .990');
      assert.match(newest.title, /^Received \d\d:\d\d:\d\d\.990 \(local\)$/);
      assert.equal(tapeRows(p)[1].childNodes[0].textContent, '09:30:01 .124');
      assert.deepEqual(
          tapeRows(p)[0].childNodes.map((td) => td.firstChild.textContent),
          ['09:30:01', '9.99', '100', 'X'], 'what Copy tape takes: the relay\'s time');

      // A row recycled at the cap keeps nothing of the trade it showed before.
      for (let i = 0; i < page.kMaxTapeRows; i += 1) {
        p.api.emit('trade-update', {time: 't', price: 10, size: 1, exchange: 'X'});
        p.api.emit('trade-detail', {aggressor: 'buy', received_ms: 5});
      }
      p.api.emit('trade-update', {time: 'late', price: 10, size: 1, exchange: 'X'});
      const recycled = tapeRows(p)[0];
      assert.equal(recycled.className, 'tas-flat');
      assert.equal(recycled.childNodes[0].textContent, 'late');
      assert.equal(recycled.hasAttribute('title'), false);
      assert.equal(tapeRows(p).length, page.kMaxTapeRows);
    });

test('a reloaded tape shows each trade with its own detail', async () => {
  const p = await openPage();
  p.api.emit('page-state', {
    trades: [
      {time: 'a', price: 10, size: 1, exchange: 'X'},
      {time: 'b', price: 11, size: 2, exchange: 'X'},
      {time: 'c', price: 12, size: 3, exchange: 'X'},
    ],
    trade_details:
        [{aggressor: 'sell', received_ms: 1001}, null, {aggressor: 'buy', received_ms: 3}],
  });
  const rows = tapeRows(p).map((r) => [r.className, r.childNodes[0].textContent]);
  assert.deepEqual(rows, [
    ['tas-up aggr-buy', 'c .003'],
    ['tas-up', 'b'],
    ['tas-flat aggr-sell', 'a .001'],
  ]);
});

test(
    'large trades: the size is restored, set in the settings, remembered, 0 turns it off',
    async () => {
      const p = await openPage({
        get_view_preferences: {palette: 'standard', ladder: 'venues', large_trade: 500},
        set_large_trade: null,
      });
      const classes = () => tapeRows(p).map((r) => r.className);
      assert.equal(p.$('settings-large-trade').value, '500');
      for (const size of [400, 500, 900]) {
        p.api.emit('trade-update', {time: 't', price: 10, size, exchange: 'X'});
      }
      p.api.emit('trade-detail', {aggressor: 'buy', received_ms: 1});
      assert.deepEqual(
          classes(), ['tas-flat aggr-buy tas-large', 'tas-flat tas-large', 'tas-flat']);

      const enter = (text) => {
        p.$('settings-large-trade').value = text;
        p.$('settings-large-trade').dispatch('change');
      };
      enter('600');
      assert.deepEqual(
          classes(), ['tas-flat aggr-buy tas-large', 'tas-flat', 'tas-flat'],
          'rows already shown follow the new size');
      enter('many');
      assert.equal(p.$('settings-large-trade').value, '600', 'not a size: the one in force again');
      enter('');
      assert.deepEqual(classes(), ['tas-flat aggr-buy', 'tas-flat', 'tas-flat']);
      assert.deepEqual(
          p.api.callsOf('set_large_trade'),
          [['set_large_trade', {size: 600}], ['set_large_trade', {size: 0}]]);
      assert.deepEqual(p.errors, []);
    });

test('volume at price: on the first row of each price, for the levels it came with', async () => {
  const p = await openPage(
      {get_view_preferences: {palette: 'standard', ladder: 'venues'}, set_ladder: null});
  const volumes = () =>
      p.$('book-body')
          .childNodes.map((r) => [r.childNodes[7].textContent, r.childNodes[8].textContent]);
  p.api.emit('depth-update', depthUpdate());
  p.api.emit('volume-at-price', {update_count: 7, bids: [[1200, 300]], asks: [[0, 45]]});
  assert.deepEqual(volumes(), [['1K/300', '0/45'], ['', '']], 'not on the venue sub-row');
  assert.deepEqual(
      p.$('book-body').firstChild.childNodes.slice(7).map((td) => td.className),
      ['bid-vol', 'ask-vol']);

  // A new book: the old figures fit it no more until its own come.
  p.api.emit('depth-update', depthUpdate());
  assert.deepEqual(volumes(), [['', ''], ['', '']]);
  p.api.emit('volume-at-price', {update_count: 7, bids: [[1, 2], [3, 4]], asks: [[5, 6]]});
  assert.deepEqual(volumes(), [['', ''], ['', '']], 'levels that are not these');
  p.api.emit('volume-at-price', {update_count: 6, bids: [[1, 2]], asks: [[5, 6]]});
  assert.deepEqual(volumes(), [['', ''], ['', '']], 'an older book of the same shape');
  p.api.emit('volume-at-price', {update_count: 7, bids: [[7, 0]], asks: [[0, 0]]});
  assert.deepEqual(volumes(), [['7/0', ''], ['', '']]);

  p.$('compact-checkbox').checked = true;
  p.$('compact-checkbox').dispatch('change');
  assert.deepEqual(volumes(), [['7/0', '']], 'the compact ladder too');

  // A reloaded page gets both together.
  p.api.emit('page-state', {
    depth_update: depthUpdate(),
    volume_at_price: {update_count: 7, bids: [[10, 20]], asks: [[30, 40]]},
    trades: [],
  });
  assert.deepEqual(volumes(), [['10/20', '30/40']]);
});
