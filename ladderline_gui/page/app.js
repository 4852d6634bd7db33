// Depth viewer page: renders the backend's events and calls its commands.
//
// The first half holds pure functions (formatting, ladder and tape row models, key mapping)
// and two small views that touch only a narrow slice of the DOM (createElement,
// createTextNode, appendChild, insertBefore, removeChild, className, Text.data), so they run
// under node with a fake document. startPage wires everything to the real document; it runs
// only when the shell's page API object and a document exist.
(function() {
'use strict';

const kMaxTapeRows = 200;
const kPriceColors = 6;
const kDepthMin = 10;
const kDepthMax = 50;
const kDepthDebounceMs = 300;
const kDash = '--';

// ---- formatting -------------------------------------------------------------------------

function isNumber(value) { return typeof value === 'number' && Number.isFinite(value); }

// Increments a string of decimal digits by one unit in the last place; may grow by a digit.
function incrementDigits(digits) {
  const out = digits.split('');
  let i = out.length - 1;
  while (i >= 0 && out[i] === '9') {
    out[i] = '0';
    i -= 1;
  }
  if (i < 0) return '1' + out.join('');
  out[i] = String.fromCharCode(out[i].charCodeAt(0) + 1);
  return out.join('');
}

// Fixed-point text with ties rounded away from zero. The value is taken as its shortest
// round-trip decimal form (what JavaScript prints), so 1.005 counts as the tie the user sees,
// although the nearest double lies just below it; toFixed works on the binary value instead.
// Contract: `value` is a finite number, `decimals` an integer 0..20.
function formatFixed(value, decimals) {
  const negative = value < 0;
  const match = /^(\d+)(?:\.(\d+))?(?:e([+-]\d+))?$/.exec(String(Math.abs(value)));
  if (match === null) return String(value);
  const fraction = match[2] || '';
  let digits = match[1] + fraction;
  // Position of the decimal point within `digits`.
  let point = match[1].length + (match[3] ? Number(match[3]) : 0);
  if (point < 0) {
    digits = '0'.repeat(-point) + digits;
    point = 0;
  }
  if (digits.length < point) digits += '0'.repeat(point - digits.length);
  const keep = point + decimals;
  let kept;
  if (digits.length <= keep) {
    kept = digits + '0'.repeat(keep - digits.length);
  } else {
    kept = digits.slice(0, keep);
    if (digits.charCodeAt(keep) >= 53 /* '5' */) {
      kept = incrementDigits(kept);
      if (kept.length > keep) point += 1;
    }
  }
  const whole = kept.slice(0, point).replace(/^0+(?=\d)/, '') || '0';
  const text = decimals > 0 ? whole + '.' + kept.slice(point) : whole;
  return negative ? '-' + text : text;
}

function formatPrice(value) { return formatFixed(value, value >= 1 ? 2 : 4); }

function formatVolume(value) {
  if (value >= 1000000) return formatFixed(value / 1000000, 1) + 'M';
  if (value >= 1000) return formatFixed(value / 1000, 0) + 'K';
  return formatFixed(value, 0);
}

function formatSigned(value, decimals) {
  return (value >= 0 ? '+' : '') + formatFixed(value, decimals);
}

// A price for display, or "--" when the backend sent null (absent or not finite).
function priceOrDash(value) { return isNumber(value) ? formatPrice(value) : kDash; }

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---- statistics -------------------------------------------------------------------------

const kStatBase = 'stat-value';
const kStatBull = 'stat-value stat-bull';
const kStatBear = 'stat-value stat-bear';
const kStatIds =
    ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap'];

function thresholdClass(value, bullAbove, bearBelow) {
  if (value > bullAbove) return kStatBull;
  if (value < bearBelow) return kStatBear;
  return kStatBase;
}

// A statistic's text and class, or "--" without colour when the backend sent null.
function statOf(value, format, bullAbove, bearBelow) {
  if (!isNumber(value)) return {text: kDash, cls: kStatBase};
  return {text: format(value), cls: thresholdClass(value, bullAbove, bearBelow)};
}

// Text and class of each statistic for one "depth-update" payload, keyed by element id.
// Volume and VWAP are left out unless positive: the page keeps their previous text then.
function depthStats(p) {
  const out = {
    'stat-pressure': statOf(p.pressure, (v) => formatFixed(v, 2), 1.05, 0.95),
    'stat-zscore': statOf(p.pressure_z, (v) => formatSigned(v, 2), 1, -1),
    'stat-delta': statOf(p.cumulative_delta, (v) => formatSigned(v, 1), 0.5, -0.5),
    'stat-ticks': {
      text: '\u2191' + p.upticks + ' \u2193' + p.downticks,
      cls: thresholdClass(p.upticks - p.downticks, 2, -2),
    },
  };
  if (isNumber(p.total_volume) && p.total_volume > 0) {
    out['stat-vol'] = {text: formatVolume(p.total_volume), cls: kStatBase};
  }
  if (isNumber(p.vwap) && p.vwap > 0) {
    out['stat-vwap'] = {text: formatPrice(p.vwap), cls: kStatBase};
  }
  return out;
}

// Inside market and footer texts for one "depth-update" payload, keyed by element id.
function depthSummary(p) {
  const hasSpread = isNumber(p.spread);
  return {
    'tob-bid': priceOrDash(p.best_bid),
    'tob-ask': priceOrDash(p.best_ask),
    'tob-spread': hasSpread ? formatFixed(p.spread, 4) : kDash,
    'spread-display': hasSpread ? 'Spread: $' + formatPrice(p.spread) : 'Spread: --',
    'update-count': 'Updates: ' + p.update_count,
  };
}

// ---- ladder model -----------------------------------------------------------------------

// Class of each of the seven ladder cells; '' means the cell carries no class.
const kLadderCellClasses = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const kSeparator = '\u2502';

function exchangeOf(entry) {
  if (!entry) return '';
  const name = entry[0];
  return name === undefined || name === null || name === '' ? 'L1' : String(name);
}

function sizeOf(entry) {
  if (!entry || entry[1] === undefined || entry[1] === null) return '';
  return String(entry[1]);
}

function levelPrice(level, subRow) {
  return subRow === 0 && level && isNumber(level.price) ? formatPrice(level.price) : '';
}

function exchangesOf(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

// The ladder as a list of price levels, each {cls, rows}, where every row is the seven cell
// texts. `bids` and `asks` are "depth-update" level lists, best first.
function ladderLevels(bids, asks) {
  const count = Math.max(bids.length, asks.length);
  const levels = new Array(count);
  for (let i = 0; i < count; i += 1) {
    const bid = bids[i];
    const ask = asks[i];
    const bidEntries = exchangesOf(bid);
    const askEntries = exchangesOf(ask);
    const subRows = Math.max(bidEntries.length, askEntries.length, 1);
    const rows = new Array(subRows);
    for (let s = 0; s < subRows; s += 1) {
      const b = bidEntries[s];
      const a = askEntries[s];
      rows[s] = [
        sizeOf(b),
        exchangeOf(b),
        levelPrice(bid, s),
        kSeparator,
        levelPrice(ask, s),
        exchangeOf(a),
        sizeOf(a),
      ];
    }
    levels[i] = {cls: 'price-color-' + (i % kPriceColors), rows};
  }
  return levels;
}

function removeChildren(node) {
  while (node.lastChild) node.removeChild(node.lastChild);
}

// ---- ladder view ------------------------------------------------------------------------

// Keeps the ladder body in step with successive ladderLevels() results. Every render leaves
// the body exactly as a fresh build of the same levels would (each cell one Text node), but
// reuses the rows of each price level and writes only the texts and classes that changed,
// because a rebuild costs several times more style and layout in WebKit. Rows are grouped
// per level so that a level gaining or losing a sub-row does not shift every row below it.
// Owns `body`'s children (it empties the body first); main thread only.
function createLadderView(doc, body) {
  // groups[i]: the rows of level i, each {tr, cls, texts, nodes}.
  const groups = [];
  removeChildren(body);

  function createRow(cls, texts) {
    const tr = doc.createElement('tr');
    tr.className = cls;
    const nodes = new Array(texts.length);
    for (let c = 0; c < texts.length; c += 1) {
      const td = doc.createElement('td');
      if (kLadderCellClasses[c]) td.className = kLadderCellClasses[c];
      nodes[c] = doc.createTextNode(texts[c]);
      td.appendChild(nodes[c]);
      tr.appendChild(td);
    }
    return {tr, cls, texts: texts.slice(), nodes};
  }

  function updateRow(row, cls, texts) {
    if (row.cls !== cls) {
      row.tr.className = cls;
      row.cls = cls;
    }
    for (let c = 0; c < texts.length; c += 1) {
      if (row.texts[c] !== texts[c]) {
        row.nodes[c].data = texts[c];
        row.texts[c] = texts[c];
      }
    }
  }

  function render(levels) {
    for (let i = levels.length; i < groups.length; i += 1) {
      for (const row of groups[i]) body.removeChild(row.tr);
    }
    if (groups.length > levels.length) groups.length = levels.length;
    for (let i = 0; i < levels.length; i += 1) {
      const level = levels[i];
      let group = groups[i];
      if (group === undefined) {
        group = [];
        groups.push(group);
      }
      while (group.length > level.rows.length) body.removeChild(group.pop().tr);
      // New sub-rows go right after the level's last row; a new level goes at the end,
      // since every later level was removed above.
      const before = group.length > 0 ? group[group.length - 1].tr.nextSibling : null;
      for (let s = 0; s < level.rows.length; s += 1) {
        if (s < group.length) {
          updateRow(group[s], level.cls, level.rows[s]);
        } else {
          const row = createRow(level.cls, level.rows[s]);
          body.insertBefore(row.tr, before);
          group.push(row);
        }
      }
    }
  }

  return {render};
}

// ---- tape -------------------------------------------------------------------------------

function tapeClass(lastPrice, price) {
  if (lastPrice === null || lastPrice === undefined || price === lastPrice) return 'tas-flat';
  return price > lastPrice ? 'tas-up' : 'tas-down';
}

// Cell texts of one tape row: time as received, formatted price, size as received, exchange.
function tapeCells(trade) {
  return [
    trade.time === undefined || trade.time === null ? '' : String(trade.time),
    isNumber(trade.price) ? formatPrice(trade.price) : '',
    trade.size === undefined || trade.size === null ? '' : String(trade.size),
    trade.exchange === undefined || trade.exchange === null ? '' : String(trade.exchange),
  ];
}

// Newest-first tape of at most `maxRows` rows. At the cap the bottom row is recycled as the
// new top row, so an insertion costs one move and a few text writes. Owns `body`'s
// children (it empties the body first); main thread only.
function createTapeView(doc, body, maxRows) {
  let count = 0;

  // Price and size cells carry the row's class as well (they take its colour; the time and
  // exchange cells stay muted).
  function fillRow(tr, cls, texts) {
    tr.className = cls;
    const cells = tr.childNodes;
    cells[1].className = cls;
    cells[2].className = cls;
    for (let c = 0; c < texts.length; c += 1) cells[c].firstChild.data = texts[c];
  }

  function createRow(cellCount) {
    const tr = doc.createElement('tr');
    for (let c = 0; c < cellCount; c += 1) {
      const td = doc.createElement('td');
      td.appendChild(doc.createTextNode(''));
      tr.appendChild(td);
    }
    return tr;
  }

  function add(cls, texts) {
    let tr;
    if (count >= maxRows) {
      tr = body.lastChild;
      body.removeChild(tr);
    } else {
      tr = createRow(texts.length);
      count += 1;
    }
    fillRow(tr, cls, texts);
    body.insertBefore(tr, body.firstChild);
  }

  function clear() {
    removeChildren(body);
    count = 0;
  }

  clear();
  return {add, clear};
}

// ---- connection, company, keys, depth, settings ------------------------------------------

function connectionView(connected, protocol) {
  let status = 'Disconnected';
  if (connected) status = protocol === 'quic' ? 'QUIC' : 'WebSocket';
  return {
    dot: connected ? 'connected' : 'disconnected',
    status,
    button: connected ? 'Disconnect' : 'Connect',
    buttonClass: connected ? 'connected' : '',
  };
}

function companyText(info) {
  if (!info) return '';
  let text = info.long_name ? String(info.long_name) : '';
  if (info.industry || info.category) {
    text += ' | ' + (info.industry || '') + ' / ' + (info.category || '');
  }
  return text;
}

// Maps a key press to a page action. `focus` is 'symbol' (the symbol field), 'dialog' (the
// settings dialog is open or holds the focus) or 'other'. The depth keys stay out of both
// text-entry places, where the character belongs to the field.
function keyAction(key, mods, focus) {
  if (mods.ctrl && key === ',') return 'open-settings';
  if (mods.ctrl && (key === 'w' || key === 'W')) return 'close-window';
  if (key === 'Escape') return 'toggle-settings';
  if (key === 'Enter') return focus === 'symbol' ? 'connect' : null;
  if (mods.ctrl || mods.alt || mods.meta || focus !== 'other') return null;
  if (key === '+' || key === '=') return 'depth-up';
  if (key === '-') return 'depth-down';
  return null;
}

// The slider position for a depth; the backend may hold values outside the slider's range.
function clampDepth(depth) {
  return Math.min(kDepthMax, Math.max(kDepthMin, Math.round(Number(depth)) || kDepthMin));
}

function stepDepth(current, delta) { return clampDepth(current + delta); }

// Calls `fn` with the last scheduled value once `delayMs` pass without a new schedule().
// `timers` supplies setTimeout/clearTimeout (the window, or a fake in tests).
function createDebouncer(timers, delayMs, fn) {
  let pending = null;
  return {
    schedule(value) {
      if (pending !== null) timers.clearTimeout(pending);
      pending = timers.setTimeout(() => {
        pending = null;
        fn(value);
      }, delayMs);
    },
  };
}

// Field values of the settings dialog for a `get_settings` result.
function settingsFields(s) {
  return {
    remote: s.remote || '',
    apiKey: s.api_key || '',
    protocol: s.protocol ? s.protocol : 'ws',
    quicUrl: s.quic_url || '',
  };
}

// `save_settings` arguments from the dialog's fields; the key is sent exactly as typed.
function saveSettingsArgs(fields) {
  return {
    remote: fields.remote.trim(),
    apiKey: fields.apiKey,
    protocol: fields.protocol,
    quicUrl: fields.quicUrl.trim(),
  };
}

// ---- page wiring ------------------------------------------------------------------------

// Wires the document to the backend. `api` is the shell's page API object (invoke, listen);
// `win` supplies setTimeout, clearTimeout and alert; `log` the developer console.
function startPage(doc, api, win, log) {
  const byId = (id) => doc.getElementById(id);
  const el = {
    symbol: byId('symbol-input'),
    connectBtn: byId('connect-btn'),
    statusDot: byId('status-dot'),
    statusText: byId('status-text'),
    depthSlider: byId('depth-slider'),
    depthValue: byId('depth-value'),
    statsCheckbox: byId('stats-checkbox'),
    aotCheckbox: byId('aot-checkbox'),
    luldCheckbox: byId('luld-checkbox'),
    luldDot: byId('luld-dot'),
    settingsBtn: byId('settings-btn'),
    overlay: byId('settings-overlay'),
    remote: byId('settings-remote'),
    apiKey: byId('settings-apikey'),
    apiKeyToggle: byId('apikey-toggle'),
    protocol: byId('settings-protocol'),
    quicUrl: byId('settings-quic-url'),
    save: byId('settings-save'),
    cancel: byId('settings-cancel'),
    depthStatusBar: byId('depth-status-bar'),
    companyInfo: byId('company-info'),
    statsBar: byId('stats-bar'),
    volumeBar: byId('volume-bar'),
    luldBar: byId('luld-bar'),
    luldUp: byId('luld-up'),
    luldDown: byId('luld-down'),
  };
  const state =
      {connected: false, lastTradePrice: null, lastBids: [], lastAsks: [], settingsOpen: false};
  const ladder = createLadderView(doc, byId('book-body'));
  const tape = createTapeView(doc, byId('tas-body'), kMaxTapeRows);
  const ignore = () => {};
  const invoke = (name, args) => api.invoke(name, args);

  // Last text and class written per element: unchanged values cost no DOM write, which
  // matters for the dozen elements touched by every depth update.
  const shownText = new Map();
  const shownClass = new Map();
  function setText(node, text) {
    if (shownText.get(node) === text) return;
    shownText.set(node, text);
    node.textContent = text;
  }
  function setClass(node, cls) {
    if (shownClass.get(node) === cls) return;
    shownClass.set(node, cls);
    node.className = cls;
  }
  function setTextById(id, text, cls) {
    const node = byId(id);
    setText(node, text);
    if (cls !== undefined) setClass(node, cls);
  }

  function renderLadder(depth) {
    const n = depth === undefined ? Infinity : depth;
    const bids = n < state.lastBids.length ? state.lastBids.slice(0, n) : state.lastBids;
    const asks = n < state.lastAsks.length ? state.lastAsks.slice(0, n) : state.lastAsks;
    ladder.render(ladderLevels(bids, asks));
  }

  // ---- connection

  function showConnection(connected, protocol) {
    state.connected = connected;
    const view = connectionView(connected, protocol);
    setClass(el.statusDot, view.dot);
    setText(el.statusText, view.status);
    setText(el.connectBtn, view.button);
    setClass(el.connectBtn, view.buttonClass);
    el.connectBtn.disabled = false;
  }

  function resetStats() {
    for (const id of kStatIds) setTextById(id, kDash, kStatBase);
  }

  function connect() {
    const symbol = el.symbol.value.trim().toUpperCase();
    if (symbol === '') return;
    el.symbol.value = symbol;
    setText(el.statusText, 'Connecting\u2026');
    el.connectBtn.disabled = true;
    state.lastTradePrice = null;
    tape.clear();
    resetStats();
    invoke('connect', {symbol, depth: Number(el.depthSlider.value)}).then(ignore, (error) => {
      setText(el.statusText, 'Error: ' + errorText(error));
      el.connectBtn.disabled = false;
    });
  }

  function disconnect() {
    el.connectBtn.disabled = true;
    invoke('disconnect')
        .then(ignore, (error) => setText(el.statusText, 'Error: ' + errorText(error)))
        .then(() => { el.connectBtn.disabled = false; });
  }

  // ---- depth

  const depthSender = createDebouncer(
      win, kDepthDebounceMs, (depth) => { invoke('set_depth', {depth}).then(ignore, ignore); });

  function applyDepth(depth) {
    setText(el.depthValue, String(depth));
    renderLadder(depth);
    depthSender.schedule(depth);
  }

  function stepDepthBy(delta) {
    const current = Number(el.depthSlider.value);
    const next = stepDepth(current, delta);
    if (next === current) return;
    el.depthSlider.value = String(next);
    applyDepth(next);
  }

  // ---- visibility helpers

  function setStatsVisible(visible) {
    const display = visible ? 'flex' : 'none';
    el.statsBar.style.display = display;
    el.volumeBar.style.display = display;
  }

  function hideLuld() {
    el.luldBar.style.display = 'none';
    setText(el.luldUp, kDash);
    setText(el.luldDown, kDash);
  }

  // ---- settings dialog

  function showSettings() {
    el.overlay.style.display = 'flex';
    state.settingsOpen = true;
    el.apiKey.focus();
  }

  function fillSettings(settings) {
    const fields = settingsFields(settings || {});
    el.remote.value = fields.remote;
    el.apiKey.value = fields.apiKey;
    el.protocol.value = fields.protocol;
    el.quicUrl.value = fields.quicUrl;
  }

  function openSettings() {
    if (state.settingsOpen) return;
    invoke('get_settings')
        .then(fillSettings, (error) => log.error('get_settings failed:', error))
        .then(showSettings);
  }

  function closeSettings() {
    el.overlay.style.display = 'none';
    state.settingsOpen = false;
  }

  function saveSettings() {
    el.save.disabled = true;
    const args = saveSettingsArgs({
      remote: el.remote.value,
      apiKey: el.apiKey.value,
      protocol: el.protocol.value,
      quicUrl: el.quicUrl.value,
    });
    invoke('save_settings', args)
        .then(closeSettings, (error) => win.alert('Failed to save settings: ' + errorText(error)))
        .then(() => { el.save.disabled = false; });
  }

  function toggleKeyVisibility() {
    const masked = el.apiKey.type === 'password';
    el.apiKey.type = masked ? 'text' : 'password';
    el.apiKeyToggle.title = masked ? 'Hide key' : 'Show key';
  }

  // ---- events from the backend

  function onDepthUpdate(p) {
    state.lastBids = Array.isArray(p.bids) ? p.bids : [];
    state.lastAsks = Array.isArray(p.asks) ? p.asks : [];
    renderLadder();
    const summary = depthSummary(p);
    for (const id in summary) setTextById(id, summary[id]);
    const stats = depthStats(p);
    for (const id in stats) setTextById(id, stats[id].text, stats[id].cls);
  }

  function onTrade(trade) {
    const cls = tapeClass(state.lastTradePrice, trade.price);
    state.lastTradePrice = trade.price;
    tape.add(cls, tapeCells(trade));
  }

  function onDepthStatus(text) {
    const message = typeof text === 'string' ? text : '';
    setText(el.depthStatusBar, message);
    el.depthStatusBar.style.display = message ? 'block' : 'none';
  }

  function onLuldConnection(p) {
    const connected = Boolean(p && p.connected);
    setClass(el.luldDot, 'luld-dot ' + (connected ? 'connected' : 'disconnected'));
    if (!connected) hideLuld();
  }

  function onLuldUpdate(p) {
    setText(el.luldUp, priceOrDash(p.limit_up));
    setText(el.luldDown, priceOrDash(p.limit_down));
    el.luldBar.style.display = 'flex';
  }

  api.listen('depth-update', onDepthUpdate);
  api.listen('connection-status', (p) => showConnection(Boolean(p.connected), p.protocol));
  api.listen('company-info', (p) => setText(el.companyInfo, companyText(p)));
  api.listen('trade-update', onTrade);
  api.listen('luld-connection-status', onLuldConnection);
  api.listen('luld-update', onLuldUpdate);
  api.listen('depth-status', onDepthStatus);

  // ---- user input

  el.connectBtn.addEventListener('click', () => (state.connected ? disconnect() : connect()));
  el.depthSlider.addEventListener('input', () => applyDepth(Number(el.depthSlider.value)));
  el.statsCheckbox.addEventListener('change', () => {
    const visible = el.statsCheckbox.checked;
    setStatsVisible(visible);
    invoke('set_stats_visible', {visible}).then(ignore, ignore);
  });
  el.aotCheckbox.addEventListener('change', () => {
    invoke('set_always_on_top', {enabled: el.aotCheckbox.checked}).then(ignore, ignore);
  });
  el.luldCheckbox.addEventListener('change', () => {
    const enabled = el.luldCheckbox.checked;
    invoke('set_luld_enabled', {enabled}).then(ignore, ignore);
    if (!enabled) hideLuld();
  });
  el.settingsBtn.addEventListener('click', openSettings);
  el.apiKeyToggle.addEventListener('click', toggleKeyVisibility);
  el.save.addEventListener('click', saveSettings);
  el.cancel.addEventListener('click', closeSettings);
  // Only a click that both starts and ends on the backdrop closes the dialog, so a text
  // selection dragged out of a field does not.
  let backdropPressed = false;
  el.overlay.addEventListener('mousedown', (e) => { backdropPressed = e.target === el.overlay; });
  el.overlay.addEventListener('click', (e) => {
    if (backdropPressed && e.target === el.overlay) closeSettings();
    backdropPressed = false;
  });

  doc.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    const active = doc.activeElement;
    let focus = 'other';
    if (active === el.symbol)
      focus = 'symbol';
    else if (state.settingsOpen || (active && el.overlay.contains(active)))
      focus = 'dialog';
    const action = keyAction(e.key, {ctrl: e.ctrlKey, alt: e.altKey, meta: e.metaKey}, focus);
    switch (action) {
      case 'open-settings':
        e.preventDefault();
        openSettings();
        break;
      case 'toggle-settings':
        if (state.settingsOpen)
          closeSettings();
        else
          openSettings();
        break;
      case 'close-window':
        e.preventDefault();
        invoke('close_window').then(ignore, ignore);
        break;
      case 'connect':
        e.preventDefault();
        connect();
        break;
      case 'depth-up':
        stepDepthBy(1);
        break;
      case 'depth-down':
        stepDepthBy(-1);
        break;
      default:
        break;
    }
  });

  // ---- start-up

  function restoreState(s) {
    if (s.symbol !== null && s.symbol !== undefined) el.symbol.value = s.symbol;
    el.depthSlider.value = String(clampDepth(s.depth));
    setText(el.depthValue, String(s.depth));
    if (s.connected) {
      state.connected = true;
      setClass(el.statusDot, 'connected');
      setText(el.statusText, s.symbol ? s.symbol : 'Connected');
      setText(el.connectBtn, 'Disconnect');
      setClass(el.connectBtn, 'connected');
    }
    if (s.company_info) setText(el.companyInfo, companyText(s.company_info));
    el.statsCheckbox.checked = Boolean(s.stats_visible);
    setStatsVisible(Boolean(s.stats_visible));
    el.aotCheckbox.checked = Boolean(s.always_on_top);
  }

  invoke('get_state').then(restoreState, (error) => log.error('init failed:', error)).then(() => {
    if (!state.connected) el.symbol.focus();
  });
}

const exported = {
  kMaxTapeRows,
  formatFixed,
  formatPrice,
  formatVolume,
  formatSigned,
  priceOrDash,
  errorText,
  depthStats,
  depthSummary,
  ladderLevels,
  createLadderView,
  tapeClass,
  tapeCells,
  createTapeView,
  connectionView,
  companyText,
  keyAction,
  clampDepth,
  stepDepth,
  createDebouncer,
  settingsFields,
  saveSettingsArgs,
  startPage,
};

if (typeof module !== 'undefined' && module.exports) module.exports = exported;

if (typeof window !== 'undefined' && typeof document !== 'undefined' && window.ladderline) {
  startPage(document, window.ladderline, window, console);
}
})();
