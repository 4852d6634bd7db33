'use strict';
// Text contrast of style.css as the page draws it: each pair names the rule that colours a
// text and the rules whose backgrounds lie behind it (top first, translucent ones composited
// over the next), resolves the custom properties of each palette the way the cascade does,
// and checks the WCAG ratio, also for the dimmed book (grey at the dim opacity over the
// page). The pairs read the real rules, so a literal colour put back into one is caught.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {parseRules} = require('./css_rules.js');

const kCss = fs.readFileSync(path.join(__dirname, '..', 'style.css'), 'utf8');

const kRules = parseRules(kCss);

// The last value of `property` in an unconditional rule for exactly `selector`; `background`
// counts for `background-color`.
function declared(selector, property) {
  let value = null;
  for (const rule of kRules) {
    if (rule.media !== null || !rule.selectors.includes(selector)) continue;
    for (const name of [property, property === 'background-color' ? 'background' : null]) {
      if (name && rule.declarations.has(name)) value = rule.declarations.get(name);
    }
  }
  assert.notEqual(value, null, `no ${property} for ${selector} in style.css`);
  return value;
}

function customProperties(selector) {
  const out = new Map();
  for (const rule of kRules) {
    if (rule.media !== null || !rule.selectors.includes(selector)) continue;
    for (const [name, value] of rule.declarations)
      if (name.startsWith('--')) out.set(name, value);
  }
  return out;
}

// var() references resolved against `scope` (name → raw value, looked up with `inherited`
// behind it), as the cascade computes a custom property on the element that declares it.
function substitute(value, scope, inherited) {
  return value.replace(/var\(\s*(--[\w-]+)\s*(?:,([^)]*))?\)/g, (_, name, fallback) => {
    if (scope.has(name)) return substitute(scope.get(name), scope, inherited);
    if (inherited.has(name)) return inherited.get(name);
    assert.notEqual(fallback, undefined, `undefined custom property ${name}`);
    return fallback.trim();
  });
}

function computedScope(selector, inherited) {
  const own = customProperties(selector);
  const out = new Map(inherited);
  for (const [name, value] of own) out.set(name, substitute(value, own, inherited));
  return out;
}

const kRoot = computedScope(':root', new Map());
const kPalettes = {
  'standard': kRoot,
  'blue-orange': computedScope('body[data-palette="blue-orange"]', kRoot),
};

// ---- colours ----

function parseColor(text) {
  const t = text.trim().toLowerCase();
  const named = {black: '#000', white: '#fff'};
  if (named[t]) return parseColor(named[t]);
  let m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(t);
  if (m) {
    const h = m[1].length === 3 ? m[1].replace(/./g, '$&$&') : m[1];
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1);
  }
  m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(t);
  if (m) return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
  throw new Error(`not a colour this test reads: ${text}`);
}

function over(top, below) {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
}

function luminance(c) {
  const lin = (v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
}

function contrast(a, b) {
  const x = luminance(a);
  const y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// grayscale(1) as the filter functions define it, on sRGB values.
function grey(c) {
  const v = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  return [v, v, v, c[3]];
}

const kPage = 'body';

function colorOf(palette, selector, property) {
  return parseColor(substitute(declared(selector, property), new Map(), kPalettes[palette]));
}

// ---- the pairs ----

const kSec = '#stats-bar';  // any bar on the secondary background
const kBook = '#book-container';
const kTape = '#tas-panel';
const kBars = '#stats-bar';
const kFixed = '#book-fixed';

// [state, text rule, [background rules, top first], bound, dimmed part (or null)].
// Backgrounds end at the page's own. Bounds: 3 for text of 18 px and up or bold 14 px and up.
function pairs() {
  const out = [];
  const ladderCells = [
    ['size and price', '#book-body tr'],
    ['exchange', '#book-body td:nth-child(2)'],
    ['separator', '#book-body td:nth-child(4)'],
  ];
  for (let level = 0; level < 6; level += 1) {
    for (const [cell, rule] of ladderCells) {
      out.push([
        `ladder level ${level} ${cell}`, rule,
        [`#book-body tr.price-color-${level}`, '#book-body tr'], 4.5, kBook
      ]);
    }
    out.push([
      `ladder level ${level} size on its bar`, '#book-body tr',
      ['--size-bar', `#book-body tr.price-color-${level}`, '#book-body tr'], 4.5, kBook
    ]);
  }
  for (const dir of ['up', 'down', 'flat']) {
    const row = dir === 'flat' ? [] : [`#tas-body tr.tas-${dir}`];
    out.push([`tape ${dir} price and size`, `.tas-${dir}`, row, 4.5, kTape]);
    out.push([`tape ${dir} time and exchange`, '#tas-body td:nth-child(1)', row, 4.5, kTape]);
  }
  // Once its detail has come a row's background tells the aggressor; its text keeps the tick.
  for (const dir of ['up', 'down', 'flat']) {
    for (const aggr of ['buy', 'sell', 'unknown']) {
      const row = [`#tas-body tr.aggr-${aggr}`];
      out.push([`tape ${dir} on ${aggr} price and size`, `.tas-${dir}`, row, 4.5, kTape]);
      out.push([`tape ${dir} on ${aggr} time`, '#tas-body td:nth-child(1)', row, 4.5, kTape]);
    }
  }
  out.push([
    'tape reconnect mark', '#tas-body tr.tas-separator td', ['#tas-body tr.tas-separator'], 4.5,
    kTape
  ]);
  out.push(['tape header', '#tas-header', ['#tas-header'], 4.5, kTape]);
  out.push(['tape column labels', '#tas-table th', ['#tas-table th'], 4.5, kTape]);
  out.push(['selected text', '::selection', ['::selection'], 4.5, null]);
  out.push(['page text', 'body', [], 4.5, null]);
  for (const [where, bg] of [['page', []], ['bar', [kSec]], ['toolbar', ['#toolbar']]])
    out.push([`muted label on ${where}`, '.stat-label', bg, 4.5, null]);
  out.push([
    'symbol placeholder (18 px bold)', '#symbol-input::placeholder', ['#symbol-input'], 3, null
  ]);
  out.push(['status text', '#status-text', ['#toolbar'], 4.5, null]);
  out.push(['toolbar labels', '.toolbar-label', ['#toolbar'], 4.5, null]);
  out.push(['button', 'button', ['button'], 4.5, null]);
  out.push(['connect button, connected', '#connect-btn.connected', ['button'], 4.5, null]);
  out.push(['connect button, hovered', 'button', ['#connect-btn:hover:not(:disabled)'], 4.5, null]);
  out.push(['gear button', 'button', ['#settings-btn'], 4.5, null]);
  out.push(['feed badge', '#feed-badge', ['#toolbar'], 4.5, null]);
  out.push(['feed badge live', 'body[data-feed="live"] #feed-badge', ['#toolbar'], 4.5, null]);
  out.push([
    'feed badge stale', 'body[data-feed="stale"] #feed-badge',
    ['body[data-feed="stale"] #feed-badge'], 4.5, null
  ]);
  out.push([
    'feed badge reconnecting', 'body[data-feed="reconnecting"] #feed-badge',
    ['body[data-feed="reconnecting"] #feed-badge'], 4.5, null
  ]);
  out.push(['feed age', '#feed-age', ['#toolbar'], 4.5, null]);
  out.push(['feed reason', '#feed-reason', ['#toolbar'], 4.5, null]);
  out.push(['feed banner', '#feed-alert', ['#feed-alert'], 4.5, null]);
  out.push(['feed banner alarm', '#feed-alert.alarm', ['#feed-alert.alarm'], 4.5, null]);
  out.push(['reconnect button', '#feed-reconnect', ['#feed-reconnect'], 4.5, null]);
  out.push(['book may be incomplete', '#book-incomplete', ['#book-incomplete'], 4.5, null]);
  out.push(['warning bar', '#depth-status-bar', ['#depth-status-bar'], 4.5, null]);
  out.push(['company line', '#company-info', [], 4.5, null]);
  for (const [name, rule] of [
           ['stat value', '.stat-value'], ['stat bullish', '.stat-bull'],
           ['stat bearish', '.stat-bear'], ['stat label', '.stat-label'],
           ['stat separator', '.stat-sep']]) {
    out.push([name, rule === '.stat-value' ? 'body' : rule, [kSec], 4.5, kBars]);
  }
  out.push(['ladder column labels', '.book-table th', ['.book-table th'], 4.5, kFixed]);
  out.push(['inside bid (15 px bold)', '#tob-bid', [], 3, kFixed]);
  out.push(['inside ask (15 px bold)', '#tob-ask', [], 3, kFixed]);
  out.push(['inside spread', '#tob-spread', [], 4.5, kFixed]);
  out.push(['inside bid size', '#tob-bid-size', [], 4.5, kFixed]);
  out.push(['inside ask size', '#tob-ask-size', [], 4.5, kFixed]);
  out.push(['locked flag', '#tob-flag.locked', ['#tob-flag.locked'], 4.5, kFixed]);
  out.push(['crossed flag', '#tob-flag.crossed', ['#tob-flag.crossed'], 4.5, kFixed]);
  for (const [name, rule] of [
           ['LULD label', '.luld-label'], ['LULD separator', '.luld-sep'], ['limit up', '#luld-up'],
           ['limit down', '#luld-down']]) {
    out.push([name, rule, ['#luld-bar'], 4.5, kFixed]);
  }
  out.push(['footer', '#footer', ['#footer'], 4.5, null]);
  out.push(['missed count', '#gap-count', ['#footer'], 4.5, null]);
  out.push(['dialog title', 'body', ['.settings-dialog', '#settings-overlay'], 4.5, null]);
  out.push(['dialog labels', '.settings-label', ['.settings-dialog'], 4.5, null]);
  out.push(['dialog fields', 'body', ['.settings-body input'], 4.5, null]);
  out.push(['dialog errors', '.settings-error', ['.settings-dialog'], 4.5, null]);
  out.push(['save button', '#settings-save', ['button', '.settings-dialog'], 4.5, null]);
  out.push(['copy menu item', '.copy-menu-item', ['#copy-menu'], 4.5, null]);
  out.push(
      ['copy menu item, focused', '.copy-menu-item:focus', ['.copy-menu-item:focus'], 4.5, null]);
  out.push(['copy menu item, disabled', '.copy-menu-item:disabled', ['#copy-menu'], 4.5, null]);
  return out;
}

// The colours a pair is drawn with: text composited over its backgrounds, and both passed
// through the dimmed part's filter and opacity when `dimmed`.
function drawn(palette, fgRule, bgRules, dimPart) {
  let bg = colorOf(palette, kPage, 'background-color');
  // A custom property among them is a colour drawn as an image (the ladder's size bars).
  for (const rule of bgRules.slice().reverse()) {
    const top = rule.startsWith('--') ? parseColor(kPalettes[palette].get(rule)) :
                                        colorOf(palette, rule, 'background-color');
    bg = over(top, bg);
  }
  let fg = over(colorOf(palette, fgRule, 'color'), bg);
  if (dimPart !== null) {
    const dim = `#main-content.feed-dimmed ${dimPart}`;
    assert.equal(declared(dim, 'filter'), 'grayscale(1)', 'the dimming this test models');
    const opacity = Number(substitute(declared(dim, 'opacity'), new Map(), kPalettes[palette]));
    const page = colorOf(palette, kPage, 'background-color');
    fg = over(grey(fg).slice(0, 3).concat(opacity), page);
    bg = over(grey(bg).slice(0, 3).concat(opacity), page);
  }
  return {fg, bg};
}

function failures(palette) {
  const out = [];
  for (const [state, fgRule, bgRules, bound, dimPart] of pairs()) {
    for (const dimmed of dimPart === null ? [false] : [false, true]) {
      const {fg, bg} = drawn(palette, fgRule, bgRules, dimmed ? dimPart : null);
      const ratio = contrast(fg, bg);
      if (ratio < bound) {
        out.push(
            `${palette}: ${state}${dimmed ? ' (dimmed)' : ''}: ${ratio.toFixed(2)} < ${bound}`);
      }
    }
  }
  return out;
}

test('the contrast model agrees with known ratios', () => {
  const c = (a, b) => contrast(parseColor(a), parseColor(b));
  assert.equal(c('#000', '#fff').toFixed(2), '21.00');
  assert.equal(c('#777', '#fff').toFixed(2), '4.48');
  // The first palette's measured faults.
  assert.equal(c('#555', '#a03897').toFixed(2), '1.25');
  assert.equal(c('#000', '#385ec7').toFixed(2), '3.59');
  const tapeDown = over(parseColor('rgba(220, 50, 50, 0.4)'), parseColor('#0e0e0e'));
  assert.ok(c('#dc3232', `rgb(${tapeDown.slice(0, 3).join(',')})`) < 3);
});

test('every text meets its contrast bound in both palettes, dimmed or not', () => {
  for (const palette of Object.keys(kPalettes)) assert.deepEqual(failures(palette), [], palette);
});

test('the palettes differ where they must and stay complete', () => {
  const blue = kPalettes['blue-orange'];
  for (const name
           of ['--bid', '--ask', '--tape-up-text', '--tape-down-text', '--tape-buy-bg',
               '--tape-sell-bg'])
    assert.notEqual(blue.get(name), kRoot.get(name), name);
  // Six level colours that stay apart from each other in both palettes.
  for (const palette of Object.values(kPalettes)) {
    const levels = [0, 1, 2, 3, 4, 5].map((i) => palette.get(`--level-${i}`));
    assert.equal(new Set(levels).size, 6);
  }
});

test('a literal colour put back into a rule is caught', () => {
  // The ladder's exchange cells in the first palette's grey: the check must fail on it.
  const rule = kRules.find((r) => r.selectors.includes('#book-body td:nth-child(2)'));
  const saved = rule.declarations.get('color');
  rule.declarations.set('color', '#555');
  try {
    const found = failures('standard');
    for (let level = 0; level < 6; level += 1) {
      const prefix = `standard: ladder level ${level} exchange:`;
      assert.ok(found.some((f) => f.startsWith(prefix)), found.join('\n'));
    }
  } finally {
    rule.declarations.set('color', saved);
  }
});
