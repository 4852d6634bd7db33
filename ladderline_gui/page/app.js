// Depth viewer page: renders the backend's events and calls its commands.
//
// The first half holds pure functions (formatting, ladder and tape row models, the key
// table) and two small views that touch only a narrow slice of the DOM (createElement,
// createTextNode, appendChild, insertBefore, removeChild, className, Text.data), so they run
// under node with a fake document. The second half is the page itself, one small part per
// area of the window (book, tape, LULD band, feed, toolbar, settings dialog), each owning
// its own state; listenToBackend and listenToUser connect them to the backend's events and
// to the user. startPage puts the parts together; it runs only when the shell's page API
// object and a document exist.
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

// Sizes at the inside market for one "depth-update" payload, keyed by element id: each
// side's best level as the ladder shows it, '' when the side is empty.
function insideSizes(p) {
  const best = (side) => (Array.isArray(side) && side.length > 0 ? String(levelSize(side[0])) : '');
  return {'tob-bid-size': best(p.bids), 'tob-ask-size': best(p.asks)};
}

// The session as the tape saw it: first, last, highest and lowest trade price since the tape
// was last cleared (a connect or a new symbol). `quote` is null before the first trade; a
// trade without a usable price leaves it as it is.
function nextQuote(quote, trade) {
  const price = trade && isNumber(trade.price) ? trade.price : null;
  if (price === null) return quote;
  if (quote === null) return {first: price, last: price, high: price, low: price};
  return {
    first: quote.first,
    last: price,
    high: Math.max(quote.high, price),
    low: Math.min(quote.low, price),
  };
}

// Texts and classes of the header's last, change, high and low, keyed by element id.
function quoteStats(quote) {
  if (quote === null) {
    const none = {text: kDash, cls: kStatBase};
    return {'stat-last': none, 'stat-change': none, 'stat-high': none, 'stat-low': none};
  }
  const decimals = quote.last >= 1 ? 2 : 4;
  // The change as printed: a float remainder below the last digit is no move (nor "-0.00").
  const change = Number(formatFixed(quote.last - quote.first, decimals)) || 0;
  return {
    'stat-last': {text: formatPrice(quote.last), cls: kStatBase},
    'stat-change': {text: formatSigned(change, decimals), cls: thresholdClass(change, 0, 0)},
    'stat-high': {text: formatPrice(quote.high), cls: kStatBase},
    'stat-low': {text: formatPrice(quote.low), cls: kStatBase},
  };
}

// ---- ladder model -----------------------------------------------------------------------

// Class of each of the seven ladder cells; '' means the cell carries no class.
const kLadderCellClasses = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const kVolumeCellClasses = ['bid-vol', 'ask-vol'];
const kNoVolumes = ['', ''];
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

// A level's size: the backend's total, or the sum of its venues' sizes when it sent none.
function levelSize(level) {
  if (level && isNumber(level.total_size)) return level.total_size;
  let sum = 0;
  for (const entry of exchangesOf(level)) {
    if (entry && isNumber(entry[1])) sum += entry[1];
  }
  return sum;
}

function venuesText(side, level) {
  const entries = exchangesOf(level).map((e) => exchangeOf(e) + ' ' + sizeOf(e));
  return side + ' ' + levelPrice(level, 0) + ': ' + entries.join(', ');
}

// The ladder with one row per price level: total size and number of venues on each side, the
// venues themselves in the row's tooltip (`title`). Same shape as ladderLevels().
function compactLevels(bids, asks) {
  const count = Math.max(bids.length, asks.length);
  const levels = new Array(count);
  for (let i = 0; i < count; i += 1) {
    const bid = bids[i];
    const ask = asks[i];
    const venues = (level) => (level ? String(exchangesOf(level).length) : '');
    const size = (level) => (level ? String(levelSize(level)) : '');
    const title = [];
    if (bid) title.push(venuesText('Bid', bid));
    if (ask) title.push(venuesText('Ask', ask));
    levels[i] = {
      cls: 'price-color-' + (i % kPriceColors),
      title: title.join('\n'),
      rows: [[
        size(bid), venues(bid), levelPrice(bid, 0), kSeparator, levelPrice(ask, 0), venues(ask),
        size(ask)
      ]],
    };
  }
  return levels;
}

// Size bar lengths for ladder levels (as ladderLevels() or compactLevels() give them): for each
// level, for each row, [bid, ask] as a share of the largest size in any size cell, 0..1 in
// twentieths. A finer step would redraw most bars whenever the largest size moves a little,
// which made a depth update several times dearer in WebKit; 5 % of a cell is a few pixels.
function sizeBars(levels) {
  const sizeIn = (text) => {
    const n = Number(text);
    return text !== '' && Number.isFinite(n) && n > 0 ? n : 0;
  };
  let largest = 0;
  for (const level of levels) {
    for (const row of level.rows) largest = Math.max(largest, sizeIn(row[0]), sizeIn(row[6]));
  }
  const share = (text) => (largest > 0 ? Math.round((20 * sizeIn(text)) / largest) / 20 : 0);
  return levels.map((level) => level.rows.map((row) => [share(row[0]), share(row[6])]));
}

// The class of a size cell (`cellClass`, 'bid-size' or 'ask-size') whose bar is `share` of the
// cell (a sizeBars() figure): the style sheet draws one width for each twentieth, bar-0 to
// bar-20. Bars are most of a per-venue update, in which about half the venues' sizes move, and
// WebKit restyles a cell whose class changes faster than one whose inline style changes: the
// ladder's update takes 4.7-6.2 ms this way, 6.1-10.2 ms with the bar as a custom property.
function barClass(cellClass, share) { return cellClass + ' bar-' + Math.round(share * 20); }

function removeChildren(node) {
  while (node.lastChild) node.removeChild(node.lastChild);
}

// ---- ladder view ------------------------------------------------------------------------

// Keeps the ladder body in step with successive ladderLevels() (or compactLevels()) results.
// Every render leaves the body exactly as a fresh build of the same levels would (each cell
// one Text node), but reuses the rows of each price level and writes only the texts, classes,
// tooltips and size bars that changed, because a rebuild costs several times more style and
// layout in WebKit. Rows are grouped per level so that a level gaining or losing a sub-row
// does not shift every row below it. A size bar is a class of the size cell (barClass()),
// drawn by the style sheet as the cell's background. Owns `body`'s children (it empties the
// body first); main thread only.
//
// Bars are written only for the rows near the view (showNear(), kept by watchLadderRows()):
// a row far from it keeps the bar it should show and gets it when it comes near. Restyling
// the bars of rows nobody sees cost 3 points of a core at 10 updates a second (23.0 % for all
// the program's processes against 19.9 %, run side by side): content-visibility spares them
// layout and paint, not style. Texts, classes and tooltips are written everywhere, as is the
// bar of a row when it is created.
function createLadderView(doc, body) {
  // groups[i]: the rows of level i, each {tr, cls, title, texts, nodes, bars, wanted}.
  const groups = [];
  // Rows nearFrom <= r < nearTo (counted from the top, across levels) get their bars written.
  let nearFrom = 0;
  let nearTo = Infinity;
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
    // The traded volume at the row's bid and ask prices: after the seven, and put at the outer
    // edges by the style sheet.
    const volumeNodes = kVolumeCellClasses.map((volumeClass) => {
      const td = doc.createElement('td');
      td.className = volumeClass;
      const node = doc.createTextNode('');
      td.appendChild(node);
      tr.appendChild(td);
      return node;
    });
    // No bar yet: the first render writes both, so that every size cell carries one, as in a
    // fresh build.
    return {
      tr,
      cls,
      title: undefined,
      texts: texts.slice(),
      nodes,
      bars: [null, null],
      wanted: [null, null],
      volumeNodes,
      volumes: ['', ''],
    };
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

  function setTitle(row, title) {
    if (title === undefined || row.title === title) return;
    row.tr.title = title;
    row.title = title;
  }

  // The bid size is the first cell, the ask size the last.
  function writeBars(row) {
    for (let side = 0; side < 2; side += 1) {
      if (row.bars[side] === row.wanted[side]) continue;
      const c = side === 0 ? 0 : row.nodes.length - 1;
      row.nodes[c].parentNode.className = barClass(kLadderCellClasses[c], row.wanted[side]);
      row.bars[side] = row.wanted[side];
    }
  }

  function setBars(row, bars, near) {
    row.wanted = bars;
    if (near || row.bars[0] === null) writeBars(row);
  }

  function setVolumes(row, texts) {
    for (let side = 0; side < 2; side += 1) {
      if (row.volumes[side] === texts[side]) continue;
      row.volumeNodes[side].data = texts[side];
      row.volumes[side] = texts[side];
    }
  }

  // `bars`, when given, is sizeBars(levels); `volumes`, when given, volumeTexts() for the same
  // levels: shown on the first row of each level only (a price has one figure however many
  // venues quote it).
  function render(levels, bars, volumes) {
    for (let i = levels.length; i < groups.length; i += 1) {
      for (const row of groups[i]) body.removeChild(row.tr);
    }
    if (groups.length > levels.length) groups.length = levels.length;
    let r = 0;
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
        setTitle(group[s], level.title);
        if (bars) setBars(group[s], bars[i][s], r >= nearFrom && r < nearTo);
        setVolumes(group[s], volumes && s === 0 ? volumes[i] : kNoVolumes);
        r += 1;
      }
    }
  }

  // The rows from `from` up to (not including) `to` are near the view from now on: those
  // whose bar waited get it.
  function showNear(from, to) {
    if (from === nearFrom && to === nearTo) return;
    nearFrom = from;
    nearTo = to;
    let r = 0;
    for (const group of groups) {
      for (const row of group) {
        if (r >= from && r < to) writeBars(row);
        r += 1;
      }
      if (r >= to) break;
    }
  }

  return {render, showNear};
}

// Tells the ladder view (`getView()`, which may be replaced) which rows are near the view of
// `scroller`: those in view and a view's height of rows above and below it, so that neither a
// page of scrolling nor rows shifting up as levels empty shows a bar late. Measured when the
// view scrolls or changes size and when the ladder's rows change in number or height (ladder
// rows are all one height). Does nothing where the window has no ResizeObserver.
function watchLadderRows(win, scroller, body, getView) {
  const near = {from: 0, to: Infinity};
  if (!win || typeof win.ResizeObserver !== 'function' || !scroller || !body) return near;
  const measure = () => {
    const first = body.firstElementChild;
    const rowHeight = first ? first.getBoundingClientRect().height : 0;
    const height = scroller.clientHeight;
    // Hidden or empty: what is written stays until there is something to measure.
    if (!(rowHeight > 0) || !(height > 0)) return;
    const top = scroller.getBoundingClientRect().top - body.getBoundingClientRect().top;
    near.from = Math.max(0, Math.floor((top - height) / rowHeight));
    near.to = Math.ceil((top + 2 * height) / rowHeight);
    getView().showNear(near.from, near.to);
  };
  scroller.addEventListener('scroll', measure, {passive: true});
  const resizes = new win.ResizeObserver(measure);
  resizes.observe(scroller);
  resizes.observe(body);
  return near;
}

// ---- ladder cells at their header's places -------------------------------------------------

// The class of #book-container while its rows' cells stand absolutely at the left and width of
// their header cell (--cell-left-N, --cell-width-N on the container), as the flex rows would
// put them. WebKit lays out a changed flex row by measuring and placing all nine of its cells,
// 7-8 µs a row, and a per-venue update changes nearly every row; a placed cell whose text
// changes is laid out alone. The header is the flex row that still says where each column is.
const kPlacedClass = 'placed';

// Keeps the ladder's cells where the header's flex row puts its own: measured whenever the
// header row or one of its cells changes size (window width, media rules, fonts). A header
// with no width (hidden) leaves the last places as they were; before the first measure, and
// where the window has no ResizeObserver, the rows stay flex.
function placeLadderCells(win, headerRow, container) {
  if (!win || typeof win.ResizeObserver !== 'function' || !headerRow || !container) return;
  const written = new Map();
  const write = (name, px) => {
    const value = px + 'px';
    if (written.get(name) === value) return;
    written.set(name, value);
    container.style.setProperty(name, value);
  };
  const place = () => {
    const row = headerRow.getBoundingClientRect();
    if (!(row.width > 0)) return;
    const cells = headerRow.children;
    for (let c = 0; c < cells.length; c += 1) {
      const r = cells[c].getBoundingClientRect();
      write('--cell-left-' + (c + 1), r.left - row.left);
      write('--cell-width-' + (c + 1), r.width);
    }
    container.classList.add(kPlacedClass);
  };
  const resizes = new win.ResizeObserver(place);
  resizes.observe(headerRow);
  for (const cell of headerRow.children) resizes.observe(cell);
}

// Reads the selection as the flow layout gives it. WebKit writes no line break around an
// absolutely placed box, so a selection across placed cells would read "1200AMEX99.99" where
// the flow rows give each cell its own line; the cells go back into their rows for the read
// and return in the same task, before anything is painted.
function flowSelectionText(win, container) {
  const selection = typeof win.getSelection === 'function' ? win.getSelection() : null;
  if (!selection) return '';
  if (!container || !container.classList.contains(kPlacedClass)) return String(selection);
  container.classList.remove(kPlacedClass);
  try {
    return String(selection);
  } finally {
    container.classList.add(kPlacedClass);
  }
}

// WebKit's own copy (Ctrl+C) reads the selection after the "copy" event, so the cells stay in
// their rows until the task after it.
function copyInFlow(win, doc, container) {
  if (!container) return;
  doc.addEventListener('copy', () => {
    if (!container.classList.contains(kPlacedClass)) return;
    container.classList.remove(kPlacedClass);
    win.setTimeout(() => container.classList.add(kPlacedClass), 0);
  });
}

// ---- tape -------------------------------------------------------------------------------

const kTapeColumns = 4;
const kTapeSeparatorClass = 'tas-separator';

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

// ---- who was aggressive, large trades, traded volume ----------------------------------

const kAggressorClasses = {
  buy: 'aggr-buy',
  sell: 'aggr-sell',
  unknown: 'aggr-unknown'
};
const kLargeTradeClass = 'tas-large';
// The most a large-trade size may be: the backend refuses more.
const kMaxLargeTrade = 1000000000;

// The tape row class for a "trade-detail": who lifted the ask or hit the bid, or unknown
// (also for anything that is not a detail the page knows).
function aggressorClass(detail) {
  const name = detail && typeof detail === 'object' ? detail.aggressor : undefined;
  return Object.prototype.hasOwnProperty.call(kAggressorClasses, name) ? kAggressorClasses[name] :
                                                                         kAggressorClasses.unknown;
}

// The milliseconds of the local receive time (" .123"), shown after the relay's time of day
// so that trades within one second stay apart; '' without a time.
function receivedMsText(detail) {
  const ms = detail && typeof detail === 'object' ? detail.received_ms : undefined;
  if (!isNumber(ms) || ms < 0) return '';
  return ' .' + String(Math.floor(ms) % 1000).padStart(3, '0');
}

// The whole local receive time, for the row's tooltip: "Received 09:30:01.123 (local)".
// `dateOf(ms)` gives the Date of a time since the epoch.
function receivedTitle(detail, dateOf) {
  const ms = receivedMsText(detail);
  if (ms === '') return '';
  return 'Received ' + clockText(dateOf(detail.received_ms)) + ms.slice(1) + ' (local)';
}

// A trade of at least `threshold` shares is large; a threshold of 0 marks none.
function isLargeTrade(size, threshold) {
  return threshold > 0 && isNumber(size) && size >= threshold;
}

// The large-trade size a `get_view_preferences` result holds, or null when it holds none.
function largeTradeOf(preferences) {
  const v = preferences && typeof preferences === 'object' ? preferences.large_trade : undefined;
  return Number.isInteger(v) && v >= 0 && v <= kMaxLargeTrade ? v : null;
}

// The settings field's text as a large-trade size: '' is 0 (off); null when it is not a whole
// number of shares in range.
function largeTradeInput(text) {
  const t = String(text).trim();
  if (t === '') return 0;
  if (!/^\d+$/.test(t)) return null;
  const v = Number(t);
  return v <= kMaxLargeTrade ? v : null;
}

// The volume cells of each ladder level, [bid text, ask text], from a "volume-at-price"
// payload for exactly these `bids` and `asks` (null when it does not fit them): "lifted/hit"
// at the level's price, '' where nothing traded.
function volumeTexts(volume, bids, asks) {
  if (!volume || typeof volume !== 'object' || !Array.isArray(volume.bids) ||
      !Array.isArray(volume.asks) || volume.bids.length !== bids.length ||
      volume.asks.length !== asks.length) {
    return null;
  }
  const text = (pair) => {
    if (!Array.isArray(pair) || !isNumber(pair[0]) || !isNumber(pair[1])) return '';
    if (pair[0] <= 0 && pair[1] <= 0) return '';
    return formatVolume(pair[0]) + '/' + formatVolume(pair[1]);
  };
  const count = Math.max(bids.length, asks.length);
  const out = new Array(count);
  for (let i = 0; i < count; i += 1) {
    out[i] =
        [i < bids.length ? text(volume.bids[i]) : '', i < asks.length ? text(volume.asks[i]) : ''];
  }
  return out;
}

// Rows per group of the tape. Each group is a <tbody> of its own inside the tape's body: a
// trade inserted at the top then moves the rows of the first group and the groups below it,
// where a single body of 200 rows had WebKit place every row again. Moving a row to the top
// and laying out took 0.22 ms that way, 0.14 ms in groups of 10, 20 or 40 alike; a whole trade
// insertion 0.33 ms against 0.26. The rows stay in the page in the order they are shown, so a
// selection and its copy read exactly as from one body.
const kTapeGroupRows = 20;

// Newest-first tape of at most `maxRows` rows, in groups of kTapeGroupRows. At the cap the
// bottom row is recycled as the new top row, and a group that empties at the bottom is the
// next one to open at the top, so an insertion costs a move and a few text writes. Owns
// `body`'s children (it empties the body first); main thread only.
function createTapeView(doc, body, maxRows) {
  let count = 0;
  // The group that last emptied, waiting to open at the top.
  let spare = null;

  // Takes the oldest row out of the tape.
  function takeOldest() {
    const group = body.lastChild;
    const tr = group.lastChild;
    group.removeChild(tr);
    if (!group.firstChild) {
      body.removeChild(group);
      spare = group;
    }
    return tr;
  }

  function putNewest(tr) {
    let group = body.firstChild;
    if (group === null || group.childNodes.length >= kTapeGroupRows) {
      group = spare || doc.createElement('tbody');
      spare = null;
      body.insertBefore(group, body.firstChild);
    }
    group.insertBefore(tr, group.firstChild);
  }

  function eachRow(visit) {
    for (const group of body.childNodes) {
      for (const tr of group.childNodes) visit(tr);
    }
  }

  // Price and size cells carry the row's class as well (they take its colour; the time and
  // exchange cells stay muted).
  function fillRow(tr, cls, texts) {
    tr.className = cls;
    // A recycled row drops what the previous trade's detail added.
    tr.tapeClass = cls;
    tr.detailClass = '';
    tr.large = false;
    if (tr.hasAttribute('title')) tr.removeAttribute('title');
    const ms = tr.childNodes[0].childNodes[1];
    if (ms) tr.childNodes[0].removeChild(ms);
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

  function rowClass(tr) {
    let cls = tr.tapeClass;
    if (tr.detailClass) cls += ' ' + tr.detailClass;
    if (tr.large) cls += ' ' + kLargeTradeClass;
    return cls;
  }

  // The newest row is a trade (not a reconnect mark).
  function newestTrade() {
    const tr = body.firstChild ? body.firstChild.firstChild : null;
    return tr && tr.childNodes.length === kTapeColumns ? tr : null;
  }

  // The newest trade's detail: its aggressor class, the milliseconds shown after its time, and
  // the tooltip.
  function setDetail(detailClass, msText, title) {
    const tr = newestTrade();
    if (tr === null) return;
    tr.detailClass = detailClass;
    tr.className = rowClass(tr);
    const time = tr.childNodes[0];
    if (msText && !time.childNodes[1]) {
      const span = doc.createElement('span');
      span.className = 'tas-ms';
      span.appendChild(doc.createTextNode(msText));
      time.appendChild(span);
    }
    if (title) tr.title = title;
  }

  // Marks each trade row as large or not by its shown size (0: none).
  function markLarge(threshold) {
    eachRow((tr) => {
      if (tr.childNodes.length !== kTapeColumns) return;
      const large = isLargeTrade(Number(tr.childNodes[2].textContent), threshold);
      if (large === Boolean(tr.large)) return;
      tr.large = large;
      tr.className = rowClass(tr);
    });
  }

  function add(cls, texts, large) {
    let tr;
    if (count >= maxRows) {
      tr = takeOldest();
      // A separator at the bottom has one cell and cannot be refilled as a trade.
      if (tr.childNodes.length !== texts.length) tr = createRow(texts.length);
    } else {
      tr = createRow(texts.length);
      count += 1;
    }
    fillRow(tr, cls, texts);
    if (large) {
      tr.large = true;
      tr.className = rowClass(tr);
    }
    putNewest(tr);
  }

  // A one-cell row across the four columns; it takes a place under the cap like a trade.
  function addSeparator(text) {
    if (count >= maxRows) {
      takeOldest();
    } else {
      count += 1;
    }
    const tr = doc.createElement('tr');
    tr.className = kTapeSeparatorClass;
    const td = doc.createElement('td');
    td.setAttribute('colspan', String(kTapeColumns));
    td.appendChild(doc.createTextNode(text));
    tr.appendChild(td);
    putNewest(tr);
  }

  function clear() {
    removeChildren(body);
    count = 0;
    spare = null;
  }

  // The cell texts of every row, top (newest) first. Each cell's first text only: a time is the
  // relay's, without the local milliseconds shown after it.
  function rows() {
    const out = [];
    eachRow((tr) => out.push(Array.from(tr.childNodes, (td) => td.firstChild.textContent)));
    return out;
  }

  clear();
  return {add, addSeparator, clear, rows, setDetail, markLarge};
}

// ---- connection, company, keys, depth, settings ------------------------------------------

// What the connection part of the toolbar shows. A "connection-status" event names the
// protocol of the connect ('quic', anything else is WebSocket); get_state names none, so a
// page that starts while the backend is connected passes the symbol as `restoredSymbol`
// instead and the status shows that ('Connected' for '' or null).
function connectionView(connected, protocol, restoredSymbol) {
  let status = 'Disconnected';
  if (connected && restoredSymbol !== undefined) {
    status = restoredSymbol ? String(restoredSymbol) : 'Connected';
  } else if (connected) {
    status = protocol === 'quic' ? 'QUIC' : 'WebSocket';
  }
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

// Keyboard shortcuts, tried in order: the first row whose key, modifiers and focus match
// wins. `mods`: 'ctrl' needs Ctrl held (Alt and Meta do not matter), 'none' needs Ctrl, Alt
// and Meta released, 'shift' needs Shift and none of the others, 'any' takes every
// combination. `focus` lists where the focus may be: 'menu' (the copy menu is open),
// 'symbol' (the symbol field), 'dialog' (the settings dialog is open or holds the focus) or
// 'other'. The depth keys stay out of both text-entry places, where the character belongs
// to the field, and ignore Ctrl, Alt and Meta: Ctrl with plus, minus or 0 is the window's
// zoom. `preventDefault: true`: the key is the page's alone; WebKit's own action for it is
// cancelled.
const kAnywhere = ['menu', 'symbol', 'dialog', 'other'];
const kKeyTable = [
  {keys: ['Escape'], mods: 'any', focus: ['menu'], action: 'close-menu', preventDefault: true},
  {keys: ['ArrowDown'], mods: 'any', focus: ['menu'], action: 'menu-next', preventDefault: true},
  {keys: ['ArrowUp'], mods: 'any', focus: ['menu'], action: 'menu-previous', preventDefault: true},
  {keys: ['Tab'], mods: 'any', focus: ['menu'], action: 'close-menu'},
  {keys: ['ContextMenu'], mods: 'any', focus: ['other'], action: 'open-menu', preventDefault: true},
  {keys: ['F10'], mods: 'shift', focus: ['other'], action: 'open-menu', preventDefault: true},
  {keys: [','], mods: 'ctrl', focus: kAnywhere, action: 'open-settings', preventDefault: true},
  {keys: ['w', 'W'], mods: 'ctrl', focus: kAnywhere, action: 'close-window', preventDefault: true},
  {keys: ['Escape'], mods: 'any', focus: kAnywhere, action: 'toggle-settings'},
  {keys: ['Enter'], mods: 'any', focus: ['symbol'], action: 'connect', preventDefault: true},
  {keys: ['+', '='], mods: 'none', focus: ['other'], action: 'depth-up'},
  {keys: ['-'], mods: 'none', focus: ['other'], action: 'depth-down'},
  {keys: ['c', 'C'], mods: 'none', focus: ['other'], action: 'toggle-compact'},
];

function modsMatch(rule, mods) {
  if (rule === 'ctrl') return Boolean(mods.ctrl);
  if (rule === 'none') return !mods.ctrl && !mods.alt && !mods.meta;
  if (rule === 'shift') return Boolean(mods.shift) && !mods.ctrl && !mods.alt && !mods.meta;
  return true;
}

// The kKeyTable row for a key press, or null when the key is not a shortcut there.
// `mods` is {ctrl, alt, meta, shift}.
function keyShortcut(key, mods, focus) {
  for (const row of kKeyTable) {
    if (row.keys.includes(key) && modsMatch(row.mods, mods) && row.focus.includes(focus)) {
      return row;
    }
  }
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

// Settings that cannot work are refused before they reach the settings file: the checks
// follow the relay clients' own rules for scheme, host and port, so what fails here would
// fail at every connect. Each returns '' for a usable value, otherwise what is wrong.

function portIsValid(text) {
  if (!/^[0-9]{1,5}$/.test(text)) return false;
  const port = Number(text);
  return port >= 1 && port <= 65535;
}

const kPortRange = 'Port must be 1\u201365535';

function relayUrlError(url) {
  if (/[\s\x00-\x1f\x7f]/.test(url)) return 'Must not contain spaces';
  const scheme = /^wss?:\/\//i.exec(url);
  if (scheme === null) return 'Must start with ws:// or wss://';
  const rest = url.slice(scheme[0].length);
  const authority = rest.slice(0, rest.search(/[/?#]|$/));
  if (authority.includes('@')) return 'Must not contain a user name';
  let host;
  let afterHost;
  if (authority.startsWith('[')) {
    const close = authority.indexOf(']');
    if (close < 0) return 'Must include a host';
    host = authority.slice(1, close);
    afterHost = authority.slice(close + 1);
  } else {
    const colon = authority.indexOf(':');
    host = colon < 0 ? authority : authority.slice(0, colon);
    afterHost = colon < 0 ? '' : authority.slice(colon);
  }
  if (host === '') return 'Must include a host';
  if (afterHost !== '' && !(afterHost[0] === ':' && portIsValid(afterHost.slice(1)))) {
    return kPortRange;
  }
  return '';
}

function quicUrlError(url) {
  const match = /^quic:\/\/(\[[^\]\s]+\]|[^\s/?#@[\]:]+):([0-9]+)$/.exec(url);
  if (match === null) return 'Must be quic://host:port';
  return portIsValid(match[2]) ? '' : kPortRange;
}

// Messages for the two URL fields of `save_settings` arguments (already trimmed): a filled
// field must be usable, and the field of the chosen protocol must be filled.
function settingsErrors(args) {
  function check(value, validate, protocol, required) {
    if (value === '') return args.protocol === protocol ? required : '';
    return validate(value);
  }
  return {
    remote: check(args.remote, relayUrlError, 'ws', 'Required for WebSocket'),
    quicUrl: check(args.quicUrl, quicUrlError, 'quic', 'Required for QUIC'),
  };
}

// ---- palette and copying -----------------------------------------------------------------

const kPalettes = ['standard', 'blue-orange'];
const kDefaultPalette = 'standard';

const kLadderModes = ['venues', 'compact'];
const kDefaultLadder = 'venues';

// The member `key` of a `get_view_preferences` result when it is one of `names`, else null.
function namedPreference(preferences, key, names) {
  const name = preferences && typeof preferences === 'object' ? preferences[key] : undefined;
  return names.includes(name) ? name : null;
}

// The palette a `get_view_preferences` result names, or null when it names none the page has.
function paletteOf(preferences) { return namedPreference(preferences, 'palette', kPalettes); }

// The ladder layout likewise (an older backend leaves it out: the default layout then).
function ladderOf(preferences) { return namedPreference(preferences, 'ladder', kLadderModes); }

// The tape as tab-separated text, newest first: a header line, then each row's cells as
// shown (a reconnect mark is a line of its one cell). `rows` are lists of cell texts.
function tapeText(rows) {
  const lines = ['Time\tPrice\tSize\tExch'];
  for (const cells of rows) lines.push(cells.join('\t'));
  return lines.join('\n') + '\n';
}

// ---- feed health ------------------------------------------------------------------------

const kFeedLabels = {
  connecting: 'Connecting',
  live: 'Live',
  quiet: 'Quiet',
  stale: 'Stale',
  reconnecting: 'Reconnecting',
  disconnected: 'Disconnected',
};
// The book on screen can no longer be trusted in these states.
const kFeedDimmed = new Set(['stale', 'reconnecting', 'disconnected']);
const kKeyRejected = 'API key rejected';

// Elapsed time, cut (never rounded) to the unit shown, so "10 s" means ten full seconds.
function formatAge(ms) {
  if (!isNumber(ms)) return kDash;
  const t = Math.max(0, ms);
  if (t < 10000) return formatFixed(Math.floor(t / 100) / 10, 1) + ' s';
  if (t < 120000) return Math.floor(t / 1000) + ' s';
  return Math.floor(t / 60000) + ' min';
}

// The page runs the ages on by itself between events (the backend sends one only when there
// is news): `h` as it reads `elapsedMs` after it arrived. A disconnect stops the clocks.
function agedHealth(h, elapsedMs) {
  if (h.state === 'disconnected' || !(elapsedMs > 0)) return h;
  const aged = Object.assign({}, h);
  if (isNumber(h.data_age_ms)) aged.data_age_ms = h.data_age_ms + elapsedMs;
  if (isNumber(h.silent_ms)) aged.silent_ms = h.silent_ms + elapsedMs;
  return aged;
}

// Milliseconds until an age of `ms` should be drawn again: four times a second while tenths
// are shown, else when the next whole second or minute is reached.
function untilAgeRedraw(ms) {
  if (ms < 10000) return 250;
  const unit = ms < 120000 ? 1000 : 60000;
  return unit - (ms % unit);
}

// When the feed's view of `h` (already aged) should be drawn again, or null when nothing on
// it moves by itself.
function feedRedrawIn(h) {
  if (h.state === 'disconnected') return null;
  let wait = null;
  const consider = (ms) => {
    if (!isNumber(ms)) return;
    const t = untilAgeRedraw(Math.max(0, ms));
    wait = wait === null ? t : Math.min(wait, t);
  };
  consider(h.data_age_ms);
  if (h.state === 'stale') consider(h.silent_ms);
  return wait;
}

function reconnectingText(h, reason) {
  let when = '';
  if (isNumber(h.retry_in_s)) when = h.retry_in_s > 0 ? ' in ' + h.retry_in_s + ' s' : ' now';
  const attempt = isNumber(h.attempt) ? ' (attempt ' + h.attempt + ')' : '';
  // A rejected key will not heal by retrying; it leads so the user sees what to fix.
  if (reason === kKeyRejected) return kKeyRejected + ' \u2014 retrying' + when + attempt;
  return 'Reconnecting' + when + attempt + (reason ? ': ' + reason : '');
}

// The banner over the ladder, or null in the states where the book can be trusted.
function feedBanner(h, reason) {
  switch (h.state) {
    case 'stale':
      return {
        text: isNumber(h.silent_ms) ? 'Relay silent for ' + formatAge(h.silent_ms) : 'Relay silent',
        alarm: true,
        reconnect: true,
      };
    case 'reconnecting':
      return {text: reconnectingText(h, reason), alarm: true, reconnect: false};
    case 'disconnected':
      return {text: 'Disconnected', alarm: false, reconnect: false};
    default:
      return null;
  }
}

// Everything the page shows for one "feed-health" payload, or null for a payload it cannot
// read (the page then keeps what it shows).
function feedView(h) {
  if (!h || typeof h !== 'object' || !Object.prototype.hasOwnProperty.call(kFeedLabels, h.state)) {
    return null;
  }
  const reason = typeof h.reason === 'string' ? h.reason : '';
  return {
    state: h.state,
    label: kFeedLabels[h.state],
    age: formatAge(h.data_age_ms),
    reason,
    // A reconnect attempt that hangs stays `connecting` for as long as the relay keeps it
    // waiting; the book on screen then came over the connection that was lost.
    dimmed: kFeedDimmed.has(h.state) || (h.state === 'connecting' && isNumber(h.data_age_ms)),
    banner: feedBanner(h, reason),
    missed: isNumber(h.missed) && h.missed > 0 ? h.missed : 0,
  };
}

// 'LOCKED' or 'CROSSED' for an inside market that cannot stand, '' otherwise.
function bookFlag(p) {
  if (!isNumber(p.best_bid) || !isNumber(p.best_ask)) return '';
  if (p.best_bid === p.best_ask) return 'LOCKED';
  return p.best_bid > p.best_ask ? 'CROSSED' : '';
}

function clockText(date) {
  const two = (n) => (n < 10 ? '0' : '') + n;
  return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
}

// ---- page view --------------------------------------------------------------------------

// The elements the page writes or listens to, by the name the code uses for each.
const kElementIds = {
  symbol: 'symbol-input',
  connectBtn: 'connect-btn',
  statusDot: 'status-dot',
  statusText: 'status-text',
  depthSlider: 'depth-slider',
  depthValue: 'depth-value',
  statsCheckbox: 'stats-checkbox',
  aotCheckbox: 'aot-checkbox',
  luldCheckbox: 'luld-checkbox',
  luldDot: 'luld-dot',
  settingsBtn: 'settings-btn',
  overlay: 'settings-overlay',
  remote: 'settings-remote',
  apiKey: 'settings-apikey',
  apiKeyToggle: 'apikey-toggle',
  protocol: 'settings-protocol',
  quicUrl: 'settings-quic-url',
  save: 'settings-save',
  cancel: 'settings-cancel',
  depthStatusBar: 'depth-status-bar',
  companyInfo: 'company-info',
  statsBar: 'stats-bar',
  volumeBar: 'volume-bar',
  luldBar: 'luld-bar',
  luldUp: 'luld-up',
  luldDown: 'luld-down',
  mainContent: 'main-content',
  bookBody: 'book-body',
  bookContainer: 'book-container',
  ladderHead: 'ladder-head',
  tapeBody: 'tas-body',
  feedBadge: 'feed-badge',
  feedAge: 'feed-age',
  feedReason: 'feed-reason',
  feedAlert: 'feed-alert',
  feedBanner: 'feed-banner',
  feedReconnect: 'feed-reconnect',
  bookIncomplete: 'book-incomplete',
  gapCount: 'gap-count',
  tobFlag: 'tob-flag',
  remoteError: 'remote-error',
  quicUrlError: 'quic-url-error',
  palette: 'settings-palette',
  largeTrade: 'settings-large-trade',
  copyMenu: 'copy-menu',
  copySelection: 'copy-selection',
  copyTape: 'copy-tape',
  compactCheckbox: 'compact-checkbox',
  bidVenuesHead: 'ladder-bid-venues',
  askVenuesHead: 'ladder-ask-venues',
};

// The document's elements (`el`, keyed as in kElementIds) and setters that remember what
// they last wrote per element and skip a write of the same value: a dozen elements are
// touched by every depth update, and the feed's elements are drawn again four times a
// second, mostly to the same values.
function createPageView(doc) {
  const byId = (id) => doc.getElementById(id);
  const el = {};
  for (const name of Object.keys(kElementIds)) el[name] = byId(kElementIds[name]);
  const shownText = new Map();
  const shownClass = new Map();
  const shownDisplay = new Map();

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
  function setDisplay(node, display) {
    if (shownDisplay.get(node) === display) return;
    shownDisplay.set(node, display);
    node.style.display = display;
  }
  // The text setText last wrote to `node` (undefined before the first).
  const textShown = (node) => shownText.get(node);

  return {el, setText, setClass, setTextById, setDisplay, textShown};
}

function ignore() {}

// ---- book: ladder, inside market, statistics --------------------------------------------

function createBookPanel(doc, view, win) {
  const {el, setText, setClass, setTextById} = view;
  let ladder = createLadderView(doc, el.bookBody);
  const near = watchLadderRows(win, el.bookContainer, el.bookBody, () => ladder);
  placeLadderCells(win, el.ladderHead, el.bookContainer);
  let ladderMode = kDefaultLadder;
  let shownDepth;
  let lastBids = [];
  let lastAsks = [];
  let lastUpdateCount = null;  // that of the depth-update shown
  let lastVolume = null;       // the "volume-at-price" of lastBids and lastAsks
  // True while the ladder shows a book that did not come over the current connection: the
  // backend starts every connection with an empty book and sends it only once data arrive.
  let bookFromEarlier = false;
  let feedDimmed = false;

  function renderLadder(depth) {
    shownDepth = depth;
    const n = depth === undefined ? Infinity : depth;
    const bids = n < lastBids.length ? lastBids.slice(0, n) : lastBids;
    const asks = n < lastAsks.length ? lastAsks.slice(0, n) : lastAsks;
    const levels = ladderMode === 'compact' ? compactLevels(bids, asks) : ladderLevels(bids, asks);
    const volumes = volumeTexts(lastVolume, lastBids, lastAsks);
    ladder.render(levels, sizeBars(levels), volumes);
  }

  // Rows of one layout are no use to the other: the ladder is built afresh.
  function setLadderMode(mode) {
    if (mode === ladderMode) return;
    ladderMode = mode;
    setText(el.bidVenuesHead, mode === 'compact' ? 'Ven' : 'Exch');
    setText(el.askVenuesHead, mode === 'compact' ? 'Ven' : 'Exch');
    ladder = createLadderView(doc, el.bookBody);
    ladder.showNear(near.from, near.to);
    renderLadder(shownDepth);
  }

  function applyDimming() {
    setClass(el.mainContent, feedDimmed || bookFromEarlier ? 'feed-dimmed' : '');
  }

  function setFeedDimmed(dimmed) {
    feedDimmed = dimmed;
    applyDimming();
  }

  // A connection came up: the book on screen, if any, is from an earlier one.
  function holdAsEarlier() {
    if (lastBids.length > 0 || lastAsks.length > 0) {
      bookFromEarlier = true;
      applyDimming();
    }
  }

  // The user connects (again): the previous symbol's book and statistics must not stand
  // under the new one until its first update.
  function clear() {
    for (const id of kStatIds) setTextById(id, kDash, kStatBase);
    lastBids = [];
    lastAsks = [];
    lastUpdateCount = null;
    lastVolume = null;
    bookFromEarlier = false;
    renderLadder();
    const empty = depthSummary({update_count: 0});
    for (const id of ['tob-bid', 'tob-ask', 'tob-spread', 'spread-display']) {
      setTextById(id, empty[id]);
    }
    const sizes = insideSizes({});
    for (const id in sizes) setTextById(id, sizes[id]);
    setText(el.tobFlag, '');
    setClass(el.tobFlag, '');
    applyDimming();
  }

  function onDepthUpdate(p) {
    if (bookFromEarlier) {
      bookFromEarlier = false;
      applyDimming();
    }
    lastBids = Array.isArray(p.bids) ? p.bids : [];
    lastAsks = Array.isArray(p.asks) ? p.asks : [];
    // The volume that came with the previous levels fits these no more; theirs follows.
    lastUpdateCount = p.update_count;
    lastVolume = null;
    renderLadder();
    const summary = depthSummary(p);
    for (const id in summary) setTextById(id, summary[id]);
    const sizes = insideSizes(p);
    for (const id in sizes) setTextById(id, sizes[id]);
    const stats = depthStats(p);
    for (const id in stats) setTextById(id, stats[id].text, stats[id].cls);
    const flag = bookFlag(p);
    setText(el.tobFlag, flag);
    setClass(el.tobFlag, flag.toLowerCase());
  }

  // Follows the "depth-update" of the levels it is for, and names it by its update count: one
  // for a book the page never got (a busy page gets only the newest) is not drawn.
  function onVolumeAtPrice(p) {
    if (!p || p.update_count !== lastUpdateCount) return;
    lastVolume = p;
    renderLadder(shownDepth);
  }

  function setStatsVisible(visible) {
    const display = visible ? 'flex' : 'none';
    el.statsBar.style.display = display;
    el.volumeBar.style.display = display;
  }

  return {
    renderLadder,
    setLadderMode,
    setFeedDimmed,
    holdAsEarlier,
    clear,
    onDepthUpdate,
    onVolumeAtPrice,
    setStatsVisible,
  };
}

// ---- tape, LULD band, info lines --------------------------------------------------------

function createTapePanel(doc, view) {
  const tape = createTapeView(doc, view.el.tapeBody, kMaxTapeRows);
  let lastTradePrice = null;
  let quote = null;
  let largeTrade = 0;
  const localDate = (ms) => new Date(ms);

  function showQuote() {
    const stats = quoteStats(quote);
    for (const id in stats) view.setTextById(id, stats[id].text, stats[id].cls);
  }

  function onTrade(trade) {
    const cls = tapeClass(lastTradePrice, trade.price);
    lastTradePrice = trade.price;
    tape.add(cls, tapeCells(trade), isLargeTrade(trade.size, largeTrade));
    const next = nextQuote(quote, trade);
    if (next !== quote) {
      quote = next;
      showQuote();
    }
  }

  // An empty tape whose first trade is flat, and a header that starts again with it.
  function clear() {
    lastTradePrice = null;
    quote = null;
    tape.clear();
    showQuote();
  }

  // A "trade-detail": it belongs to the trade just shown.
  function onTradeDetail(detail) {
    tape.setDetail(
        aggressorClass(detail), receivedMsText(detail), receivedTitle(detail, localDate));
  }

  function setLargeTrade(threshold) {
    largeTrade = threshold;
    tape.markLarge(threshold);
  }

  // The tape becomes exactly `trades` (oldest first), compared among themselves only, each with
  // its detail from `details` (parallel to it) when there is one.
  function replay(trades, details) {
    clear();
    for (let i = 0; i < trades.length; i += 1) {
      const trade = trades[i];
      if (!trade || typeof trade !== 'object') continue;
      onTrade(trade);
      const detail = Array.isArray(details) ? details[i] : undefined;
      if (detail && typeof detail === 'object') onTradeDetail(detail);
    }
  }

  return {
    onTrade,
    onTradeDetail,
    setLargeTrade,
    clear,
    replay,
    addSeparator: tape.addSeparator,
    rows: tape.rows,
  };
}

function createLuldBand(view) {
  const {el, setText, setClass} = view;

  function hide() {
    el.luldBar.style.display = 'none';
    setText(el.luldUp, kDash);
    setText(el.luldDown, kDash);
  }

  function onConnection(p) {
    const connected = Boolean(p && p.connected);
    setClass(el.luldDot, 'luld-dot ' + (connected ? 'connected' : 'disconnected'));
    if (!connected) hide();
  }

  function onUpdate(p) {
    setText(el.luldUp, priceOrDash(p.limit_up));
    setText(el.luldDown, priceOrDash(p.limit_down));
    el.luldBar.style.display = 'flex';
  }

  return {hide, onConnection, onUpdate};
}

function showCompany(view, info) { view.setText(view.el.companyInfo, companyText(info)); }

function showDepthStatus(view, text) {
  const bar = view.el.depthStatusBar;
  const message = typeof text === 'string' ? text : '';
  view.setText(bar, message);
  bar.style.display = message ? 'block' : 'none';
}

// ---- feed panel: badge, age, banner, missed messages ------------------------------------

function createFeedPanel(doc, view, win, book, tape) {
  const {el, setText, setClass, setDisplay, textShown} = view;
  // The last "feed-health" and when it arrived; the view is drawn from it, aged, until the
  // next one.
  let feedHealth = null;
  let feedHealthAt = 0;
  let feedTimer = null;
  let shownFeed = '';
  // Transport session of the last "feed-health"; 0 until the first subscribe after the
  // user's connect, so that connect itself never marks the tape.
  let lastSession = 0;
  const monotonicNow = () => (win.performance ? win.performance.now() : win.Date.now());

  function onFeedHealth(h) {
    if (feedView(h) === null) return;
    feedHealth = h;
    feedHealthAt = monotonicNow();
    drawFeed();
    if (isNumber(h.session)) {
      // A session above one the page already saw is the transport coming back by itself:
      // trades above the mark came over the new connection, with a possible hole between.
      if (h.session > lastSession && lastSession >= 1) {
        tape.addSeparator('reconnected ' + clockText(new win.Date()));
      }
      lastSession = h.session;
    }
  }

  function drawFeed() {
    if (feedTimer !== null) {
      win.clearTimeout(feedTimer);
      feedTimer = null;
    }
    const h = agedHealth(feedHealth, monotonicNow() - feedHealthAt);
    const shown = feedView(h);
    if (shownFeed !== shown.state) {
      shownFeed = shown.state;
      doc.body.dataset.feed = shown.state;
    }
    setText(el.feedBadge, shown.label);
    setText(el.feedAge, shown.age);
    if (textShown(el.feedReason) !== shown.reason) {
      setText(el.feedReason, shown.reason);
      el.feedReason.title = shown.reason;  // the toolbar may have room for a part only
    }
    book.setFeedDimmed(shown.dimmed);
    const banner = shown.banner;
    const bannerText = banner ? banner.text : '';
    if (textShown(el.feedBanner) !== bannerText) {
      setText(el.feedBanner, bannerText);
      el.feedBanner.title = bannerText;  // the whole text when a narrow window cuts it
    }
    setClass(el.feedAlert, banner && banner.alarm ? 'alarm' : '');
    setDisplay(el.feedAlert, banner ? 'flex' : 'none');
    setDisplay(el.feedReconnect, banner && banner.reconnect ? '' : 'none');
    setText(el.gapCount, shown.missed > 0 ? 'Missed: ' + shown.missed : '');
    setDisplay(el.bookIncomplete, shown.missed > 0 ? 'block' : 'none');
    const wait = feedRedrawIn(h);
    if (wait !== null) feedTimer = win.setTimeout(drawFeed, wait);
  }

  // The user's connect starts the session count afresh.
  function forgetSession() { lastSession = 0; }

  return {onFeedHealth, forgetSession};
}

// ---- toolbar: connection and depth ------------------------------------------------------

function createConnectionControls(view, invoke, book, tape, feed) {
  const {el, setText, setClass} = view;
  let connected = false;

  // The one place that writes the connection part of the toolbar.
  function showView(shown) {
    setClass(el.statusDot, shown.dot);
    setText(el.statusText, shown.status);
    setText(el.connectBtn, shown.button);
    setClass(el.connectBtn, shown.buttonClass);
  }

  function show(isConnected, protocol) {
    connected = isConnected;
    if (connected) book.holdAsEarlier();
    showView(connectionView(connected, protocol));
    el.connectBtn.disabled = false;
  }

  // A page that starts while the backend is connected; otherwise the document's own
  // disconnected view stays.
  function restore(s) {
    if (!s.connected) return;
    connected = true;
    showView(connectionView(true, null, s.symbol || ''));
  }

  function connect() {
    const symbol = el.symbol.value.trim().toUpperCase();
    if (symbol === '') return;
    el.symbol.value = symbol;
    setText(el.statusText, 'Connecting\u2026');
    el.connectBtn.disabled = true;
    feed.forgetSession();
    tape.clear();
    book.clear();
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

  function toggle() {
    if (connected)
      disconnect();
    else
      connect();
  }

  return {show, restore, connect, toggle, isConnected: () => connected};
}

function createDepthControl(view, invoke, win, book) {
  const {el, setText} = view;
  const sender = createDebouncer(
      win, kDepthDebounceMs, (depth) => { invoke('set_depth', {depth}).then(ignore, ignore); });

  function apply(depth) {
    setText(el.depthValue, String(depth));
    book.renderLadder(depth);
    sender.schedule(depth);
  }

  function step(delta) {
    const current = Number(el.depthSlider.value);
    const next = stepDepth(current, delta);
    if (next === current) return;
    el.depthSlider.value = String(next);
    apply(next);
  }

  // The label shows the stored depth even where the slider stops short of it.
  function restore(depth) {
    el.depthSlider.value = String(clampDepth(depth));
    setText(el.depthValue, String(depth));
  }

  return {apply, step, restore};
}

// ---- settings dialog --------------------------------------------------------------------

function createSettingsDialog(view, invoke, win, log) {
  const {el, setText} = view;
  let open = false;

  function showErrors(errors) {
    setText(el.remoteError, errors.remote);
    setText(el.quicUrlError, errors.quicUrl);
  }

  function show() {
    showErrors({remote: '', quicUrl: ''});
    el.overlay.style.display = 'flex';
    open = true;
    el.apiKey.focus();
  }

  function fill(settings) {
    const fields = settingsFields(settings || {});
    el.remote.value = fields.remote;
    el.apiKey.value = fields.apiKey;
    el.protocol.value = fields.protocol;
    el.quicUrl.value = fields.quicUrl;
  }

  function openDialog() {
    if (open) return;
    invoke('get_settings')
        .then(fill, (error) => log.error('get_settings failed:', error))
        .then(show);
  }

  function close() {
    el.overlay.style.display = 'none';
    open = false;
  }

  function toggle() {
    if (open)
      close();
    else
      openDialog();
  }

  function save() {
    const args = saveSettingsArgs({
      remote: el.remote.value,
      apiKey: el.apiKey.value,
      protocol: el.protocol.value,
      quicUrl: el.quicUrl.value,
    });
    const errors = settingsErrors(args);
    showErrors(errors);
    if (errors.remote || errors.quicUrl) {
      (errors.remote ? el.remote : el.quicUrl).focus();
      return;
    }
    el.save.disabled = true;
    const saved = () => {
      showErrors({remote: '', quicUrl: ''});
      close();
    };
    invoke('save_settings', args)
        .then(saved, (error) => win.alert('Failed to save settings: ' + errorText(error)))
        .then(() => { el.save.disabled = false; });
  }

  function toggleKeyVisibility() {
    const masked = el.apiKey.type === 'password';
    el.apiKey.type = masked ? 'text' : 'password';
    el.apiKeyToggle.title = masked ? 'Hide key' : 'Show key';
  }

  return {open: openDialog, close, toggle, save, toggleKeyVisibility, isOpen: () => open};
}

// ---- palette -----------------------------------------------------------------------------

// The colour palette, kept by the backend in the view preferences. Until the backend answers
// (or when it cannot) the page stays with the standard palette.
function createPaletteControl(doc, view, invoke, log) {
  const {el} = view;

  function show(name) {
    doc.body.dataset.palette = name;
    el.palette.value = name;
  }

  // A `get_view_preferences` result.
  function restore(preferences) {
    const name = paletteOf(preferences);
    if (name === null) {
      log.error('get_view_preferences: no palette the page knows in', JSON.stringify(preferences));
      return;
    }
    show(name);
  }

  // Applies at once; the backend only remembers it.
  function choose(name) {
    if (!kPalettes.includes(name)) return;
    show(name);
    const failed = (error) => log.error('set_palette failed:', error);
    invoke('set_palette', {palette: name}).then(ignore, failed);
  }

  show(kDefaultPalette);
  return {restore, choose};
}

// ---- ladder layout -----------------------------------------------------------------------

// One row per venue or one per price, kept like the palette by the backend in the view
// preferences; the venues ladder until the backend answers (or when it cannot).
function createLadderControl(doc, view, invoke, log, book) {
  const {el} = view;
  let mode = null;

  function show(next) {
    if (next === mode) return;
    mode = next;
    doc.body.dataset.ladder = next;
    el.compactCheckbox.checked = next === 'compact';
    book.setLadderMode(next);
  }

  // A `get_view_preferences` result; a name the page does not know is said once.
  function restore(preferences) {
    const name = ladderOf(preferences);
    if (name !== null) {
      show(name);
    } else if (preferences && typeof preferences === 'object' && 'ladder' in preferences) {
      log.error('get_view_preferences: no ladder the page knows in', JSON.stringify(preferences));
    }
  }

  // Applies at once; the backend only remembers it.
  function choose(name) {
    if (!kLadderModes.includes(name)) return;
    show(name);
    const failed = (error) => log.error('set_ladder failed:', error);
    invoke('set_ladder', {mode: name}).then(ignore, failed);
  }

  function toggle() { choose(mode === 'compact' ? 'venues' : 'compact'); }

  show(kDefaultLadder);
  return {restore, choose, toggle};
}

// ---- large trades ------------------------------------------------------------------------

// The size from which the tape marks a trade, kept like the palette by the backend in the view
// preferences; none is marked until the backend answers (or when it cannot).
function createLargeTradeControl(view, invoke, log, tape) {
  const {el} = view;
  let shown = 0;

  function show(threshold) {
    shown = threshold;
    el.largeTrade.value = String(threshold);
    tape.setLargeTrade(threshold);
  }

  // A `get_view_preferences` result; an older backend names none.
  function restore(preferences) {
    const threshold = largeTradeOf(preferences);
    if (threshold !== null) show(threshold);
  }

  // The field's text: applies at once when it is a size, else the field shows the size in
  // force again. The backend only remembers it.
  function choose(text) {
    const threshold = largeTradeInput(text);
    if (threshold === null) {
      el.largeTrade.value = String(shown);
      return;
    }
    show(threshold);
    const failed = (error) => log.error('set_large_trade failed:', error);
    invoke('set_large_trade', {size: threshold}).then(ignore, failed);
  }

  show(0);
  return {restore, choose};
}

// ---- copy menu ---------------------------------------------------------------------------

// The page's own context menu (the window suppresses WebKit's): "Copy" for the selection
// and "Copy tape" for the whole tape. Both select their text in a hidden text area and copy
// it with execCommand('copy'), which the window allows scripts.
function createCopyMenu(doc, view, win, tape) {
  const {el} = view;
  const items = [el.copySelection, el.copyTape];
  let open = false;
  // The selection when the menu opened: a click on the menu may clear the live one.
  let selected = '';
  let returnFocus = null;

  const selectionText = () => flowSelectionText(win, el.bookContainer);

  function place(x, y) {
    const menu = el.copyMenu;
    const width = menu.offsetWidth || 0;
    const height = menu.offsetHeight || 0;
    const maxX = Math.max(0, (win.innerWidth || 0) - width - 2);
    const maxY = Math.max(0, (win.innerHeight || 0) - height - 2);
    menu.style.left = Math.max(0, Math.min(x, maxX)) + 'px';
    menu.style.top = Math.max(0, Math.min(y, maxY)) + 'px';
  }

  function show(x, y) {
    selected = selectionText();
    el.copySelection.disabled = selected === '';
    if (!open) returnFocus = doc.activeElement;
    el.copyMenu.className = 'open';
    open = true;
    place(x, y);
    (selected === '' ? el.copyTape : el.copySelection).focus();
  }

  // From the keyboard: beside the selection, or at the top of the tape.
  function showAtFocus() {
    const selection = typeof win.getSelection === 'function' ? win.getSelection() : null;
    let rect = null;
    if (selection && selection.rangeCount > 0 && String(selection) !== '') {
      rect = selection.getRangeAt(0).getBoundingClientRect();
    } else if (el.tapeBody.getBoundingClientRect) {
      rect = el.tapeBody.getBoundingClientRect();
    }
    show(rect ? rect.left : 0, rect ? rect.top : 0);
  }

  function close(restoreFocus) {
    if (!open) return;
    open = false;
    el.copyMenu.className = '';
    if (restoreFocus && returnFocus && typeof returnFocus.focus === 'function') {
      returnFocus.focus();
    }
    returnFocus = null;
  }

  function move(step) {
    const enabled = items.filter((item) => !item.disabled);
    const at = enabled.indexOf(doc.activeElement);
    const next = at < 0 ? 0 : (at + step + enabled.length) % enabled.length;
    enabled[next].focus();
  }

  // True when the text reached the clipboard.
  function copyText(text) {
    const area = doc.createElement('textarea');
    area.className = 'copy-buffer';
    area.value = text;
    doc.body.appendChild(area);
    area.select();
    let copied = false;
    try {
      copied = doc.execCommand('copy');
    } catch (error) {
      copied = false;
    }
    doc.body.removeChild(area);
    return copied;
  }

  function copySelection() {
    const text = selected;
    close(true);
    if (text !== '') copyText(text);
  }

  function copyTape() {
    close(true);
    copyText(tapeText(tape.rows()));
  }

  return {show, showAtFocus, close, move, copySelection, copyTape, isOpen: () => open};
}

// ---- events from the backend ------------------------------------------------------------

// The backend's picture for a page that starts (again) while the backend runs. Each part is
// applied as its event would be; events after this one are newer and apply on top.
function applyPageState(s, view, parts) {
  const {book, tape, luld, feed} = parts;
  if (!s || typeof s !== 'object') return;
  // Before the tape is rebuilt, so that a session change here marks nothing.
  if (s.feed_health) feed.onFeedHealth(s.feed_health);
  if (s.depth_update) book.onDepthUpdate(s.depth_update);
  if (s.volume_at_price) book.onVolumeAtPrice(s.volume_at_price);
  if (s.company_info) showCompany(view, s.company_info);
  if (typeof s.depth_status === 'string') showDepthStatus(view, s.depth_status);
  if (Array.isArray(s.trades)) tape.replay(s.trades, s.trade_details);
  const luldEnabled = Boolean(s.luld_enabled);
  view.el.luldCheckbox.checked = luldEnabled;
  if (s.luld_update) luld.onUpdate(s.luld_update);
  if (s.luld_connection) luld.onConnection(s.luld_connection);
  if (!luldEnabled) luld.hide();
}

function listenToBackend(api, view, parts) {
  const {book, tape, luld, feed, connection} = parts;
  const handlers = {
    'depth-update': book.onDepthUpdate,
    'connection-status': (p) => connection.show(Boolean(p.connected), p.protocol),
    'company-info': (p) => showCompany(view, p),
    'trade-update': tape.onTrade,
    'trade-detail': tape.onTradeDetail,
    'volume-at-price': book.onVolumeAtPrice,
    'luld-connection-status': luld.onConnection,
    'luld-update': luld.onUpdate,
    'depth-status': (text) => showDepthStatus(view, text),
    'feed-health': feed.onFeedHealth,
    'page-state': (s) => applyPageState(s, view, parts),
  };
  for (const name of Object.keys(handlers)) api.listen(name, handlers[name]);
}

// ---- user input -------------------------------------------------------------------------

function listenToUser(doc, view, invoke, parts) {
  const {el} = view;
  const {book, luld, connection, depth, settings, menu} = parts;

  el.connectBtn.addEventListener('click', connection.toggle);
  el.depthSlider.addEventListener('input', () => depth.apply(Number(el.depthSlider.value)));
  el.statsCheckbox.addEventListener('change', () => {
    const visible = el.statsCheckbox.checked;
    book.setStatsVisible(visible);
    invoke('set_stats_visible', {visible}).then(ignore, ignore);
  });
  el.aotCheckbox.addEventListener('change', () => {
    invoke('set_always_on_top', {enabled: el.aotCheckbox.checked}).then(ignore, ignore);
  });
  el.luldCheckbox.addEventListener('change', () => {
    const enabled = el.luldCheckbox.checked;
    invoke('set_luld_enabled', {enabled}).then(ignore, ignore);
    if (!enabled) luld.hide();
  });
  el.feedReconnect.addEventListener('click', connection.connect);
  el.settingsBtn.addEventListener('click', settings.open);
  el.apiKeyToggle.addEventListener('click', settings.toggleKeyVisibility);
  el.save.addEventListener('click', settings.save);
  el.palette.addEventListener('change', () => parts.palette.choose(el.palette.value));
  el.largeTrade.addEventListener('change', () => parts.largeTrade.choose(el.largeTrade.value));
  el.compactCheckbox.addEventListener(
      'change', () => parts.ladder.choose(el.compactCheckbox.checked ? 'compact' : 'venues'));
  el.copySelection.addEventListener('click', menu.copySelection);
  el.copyTape.addEventListener('click', menu.copyTape);
  // A press on the menu keeps the page's selection and the focus where they are.
  el.copyMenu.addEventListener('mousedown', (e) => e.preventDefault());
  doc.addEventListener('mousedown', (e) => {
    if (menu.isOpen() && !el.copyMenu.contains(e.target)) menu.close(false);
  });
  // Text fields and the dialog keep the window's own behaviour.
  doc.addEventListener('contextmenu', (e) => {
    const target = e.target;
    const tag = target && target.tagName;
    if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || el.overlay.contains(target)) {
      return;
    }
    e.preventDefault();
    menu.show(e.clientX, e.clientY);
  });
  el.cancel.addEventListener('click', settings.close);
  // Only a click that both starts and ends on the backdrop closes the dialog, so a text
  // selection dragged out of a field does not.
  let backdropPressed = false;
  el.overlay.addEventListener('mousedown', (e) => { backdropPressed = e.target === el.overlay; });
  el.overlay.addEventListener('click', (e) => {
    if (backdropPressed && e.target === el.overlay) settings.close();
    backdropPressed = false;
  });

  const shortcuts = {
    'open-settings': settings.open,
    'toggle-settings': settings.toggle,
    'close-window': () => invoke('close_window').then(ignore, ignore),
    'connect': connection.connect,
    'depth-up': () => depth.step(1),
    'depth-down': () => depth.step(-1),
    'toggle-compact': parts.ladder.toggle,
    'open-menu': menu.showAtFocus,
    'close-menu': () => menu.close(true),
    'menu-next': () => menu.move(1),
    'menu-previous': () => menu.move(-1),
  };
  function focusPlace() {
    if (menu.isOpen()) return 'menu';
    const active = doc.activeElement;
    if (active === el.symbol) return 'symbol';
    if (settings.isOpen() || (active && el.overlay.contains(active))) return 'dialog';
    return 'other';
  }
  doc.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    const mods = {ctrl: e.ctrlKey, alt: e.altKey, meta: e.metaKey, shift: e.shiftKey};
    const shortcut = keyShortcut(e.key, mods, focusPlace());
    if (shortcut === null) return;
    if (shortcut.preventDefault) e.preventDefault();
    shortcuts[shortcut.action]();
  });
}

// ---- start-up ---------------------------------------------------------------------------

// The toolbar as the backend holds it (a `get_state` result).
function restoreState(s, view, parts) {
  const {el} = view;
  if (s.symbol !== null && s.symbol !== undefined) el.symbol.value = s.symbol;
  parts.depth.restore(s.depth);
  parts.connection.restore(s);
  if (s.company_info) showCompany(view, s.company_info);
  el.statsCheckbox.checked = Boolean(s.stats_visible);
  parts.book.setStatsVisible(Boolean(s.stats_visible));
  el.aotCheckbox.checked = Boolean(s.always_on_top);
}

// Wires the document to the backend. `api` is the shell's page API object (invoke, listen);
// `win` supplies setTimeout, clearTimeout, alert, Date and performance (and, where there is
// one, getSelection, innerWidth, innerHeight and ResizeObserver); `log` the developer console.
function startPage(doc, api, win, log) {
  const view = createPageView(doc);
  const invoke = (name, args) => api.invoke(name, args);
  const book = createBookPanel(doc, view, win);
  const tape = createTapePanel(doc, view);
  const feed = createFeedPanel(doc, view, win, book, tape);
  const parts = {
    book,
    tape,
    feed,
    luld: createLuldBand(view),
    connection: createConnectionControls(view, invoke, book, tape, feed),
    depth: createDepthControl(view, invoke, win, book),
    settings: createSettingsDialog(view, invoke, win, log),
    palette: createPaletteControl(doc, view, invoke, log),
    ladder: createLadderControl(doc, view, invoke, log, book),
    menu: createCopyMenu(doc, view, win, tape),
    largeTrade: createLargeTradeControl(view, invoke, log, tape),
  };
  // The price chart (chart.js, loaded before this file) listens to the backend by itself.
  if (win.ladderlineChart) {
    parts.chart = win.ladderlineChart.createChartPanel(doc, api, win, log, formatPrice);
  }
  listenToBackend(api, view, parts);
  listenToUser(doc, view, invoke, parts);
  copyInFlow(win, doc, view.el.bookContainer);

  invoke('get_state')
      .then((s) => restoreState(s, view, parts), (error) => log.error('init failed:', error))
      .then(() => {
        if (!parts.connection.isConnected()) view.el.symbol.focus();
        invoke('request_page_state')
            .then(ignore, (error) => log.error('request_page_state failed:', error));
      });
  invoke('get_view_preferences').then((preferences) => {
    parts.palette.restore(preferences);
    parts.ladder.restore(preferences);
    parts.largeTrade.restore(preferences);
  }, (error) => log.error('get_view_preferences failed:', error));
}

const exported = {
  kMaxTapeRows,
  kTapeGroupRows,
  formatFixed,
  formatPrice,
  formatVolume,
  formatSigned,
  priceOrDash,
  errorText,
  depthStats,
  depthSummary,
  insideSizes,
  nextQuote,
  quoteStats,
  ladderLevels,
  compactLevels,
  ladderOf,
  sizeBars,
  barClass,
  createLadderView,
  placeLadderCells,
  flowSelectionText,
  copyInFlow,
  tapeClass,
  tapeCells,
  aggressorClass,
  receivedMsText,
  receivedTitle,
  isLargeTrade,
  largeTradeOf,
  largeTradeInput,
  volumeTexts,
  createTapeView,
  connectionView,
  companyText,
  keyShortcut,
  clampDepth,
  stepDepth,
  createDebouncer,
  settingsFields,
  saveSettingsArgs,
  relayUrlError,
  quicUrlError,
  settingsErrors,
  formatAge,
  agedHealth,
  feedRedrawIn,
  feedView,
  bookFlag,
  clockText,
  paletteOf,
  tapeText,
  startPage,
};

if (typeof module !== 'undefined' && module.exports) module.exports = exported;

if (typeof window !== 'undefined' && typeof document !== 'undefined' && window.ladderline) {
  startPage(document, window.ladderline, window, console);
}
})();
