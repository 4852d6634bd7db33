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

// Starts the page on a fresh document; returns what a test needs to drive and inspect it.
async function openPage(results = {}) {
  const doc = parseHtml(kHtml);
  const api = fakeApi(Object.assign({get_state: kState}, results));
  const timers = fakeTimers();
  const alerts = [];
  const errors = [];
  const win = {
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    alert: (t) => alerts.push(t)
  };
  page.startPage(doc, api, win, {error: (...args) => errors.push(args.join(' '))});
  await settle();
  const $ = (id) => doc.getElementById(id);
  const text = (id) => $(id).textContent;
  return {doc, api, timers, alerts, errors, $, text};
}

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
    'settings-btn': '⚙',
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
    'apikey-toggle': '👁',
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
      ['toolbar', 'settings-overlay', 'depth-status-bar', 'company-info', 'main-content', 'footer'],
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
  const labels = doc.querySelectorAll('label').map((l) => l.textContent.trim());
  const wantLabels =
      ['Depth', 'Stats', 'AOT', 'LULD', 'L2 WebSocket URL', 'API Key', 'Protocol', 'QUIC URL'];
  for (const want of wantLabels) assert.ok(labels.includes(want), `label ${want}`);
  const th = doc.querySelectorAll('th').map((h) => h.textContent);
  assert.deepEqual(
      th, ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', 'Time', 'Price', 'Size', 'Exch']);
  const stats = doc.getElementById('stats-bar').textContent.replace(/\s+/g, ' ').trim();
  assert.equal(stats, 'Pressure-- | Z-- | CumΔ-- | Ticks--');
  assert.equal(doc.getElementById('luld-bar').textContent.replace(/\s+/g, ''), 'LU--|LD--');

  // What the content-security policy allows: one external script, one style sheet, both
  // relative; no inline script, no style element, no event-handler attributes.
  const scripts = doc.querySelectorAll('script');
  assert.deepEqual(
      scripts.map((s) => [s.getAttribute('src'), s.textContent.trim()]), [['app.js', '']]);
  assert.equal(doc.querySelectorAll('style').length, 0);
  assert.deepEqual(doc.querySelectorAll('link').map((l) => l.getAttribute('href')), ['style.css']);
  doc.documentElement.walk((n) => {
    for (const name of n.attributes.keys())
      assert.ok(!name.startsWith('on'), `${n.tagName} ${name}`);
  });
});

test('page files load nothing from outside and use no eval', () => {
  const css = fs.readFileSync(path.join(kPageDir, 'style.css'), 'utf8');
  const js = fs.readFileSync(path.join(kPageDir, 'app.js'), 'utf8');
  assert.doesNotMatch(css, /url\(|@import/);
  assert.doesNotMatch(js, /\beval\(|new Function|innerHTML\s*=|fetch\(|XMLHttpRequest/);
  assert.doesNotMatch(kHtml, /https?:\/\//);
});

test('start-up while disconnected focuses the symbol field', async () => {
  const p = await openPage();
  assert.deepEqual(p.api.calls, [['get_state']]);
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
  assert.equal(p.$('tas-body').childNodes.length, 0, 'the tape is emptied');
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
  assert.equal(p.$('tas-body').firstChild.className, 'tas-up');
  p.$('symbol-input').value = 'ABAT';
  p.$('connect-btn').dispatch('click');
  p.api.emit('trade-update', {time: 't3', price: 12, size: 1, exchange: ''});
  p.api.emit('trade-update', {time: 't4', price: 11.5, size: 1, exchange: 'X'});
  assert.deepEqual(p.$('tas-body').childNodes.map((r) => r.className), ['tas-down', 'tas-flat']);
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
    ['price-color-0', ['300', 'NSDQ', '12.50', '\u2502', '12.52', 'BATS', '400']],
    ['price-color-0', ['200', 'ARCA', '', '\u2502', '', '', '']],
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
  pressKey(p.doc, '+');
  assert.equal(p.$('depth-slider').value, '15');
  p.$('depth-slider').focus();
  pressKey(p.doc, '+');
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
  assert.deepEqual(p.api.calls.slice(1), [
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
