// Price chart: the trades since the connection began as one-second buckets, drawn as a price
// line with each column's range, the VWAP, the LULD band and volume bars, over a 30-minute
// window that the user can move back to the oldest bucket kept.
//
// The first half is pure (the bucket series, the column decimation, the price scale and the
// window's bounds) and runs under node. The second half is the panel: it listens to the
// backend's events itself, draws into the <canvas> inside #chart at most once per animation
// frame and only after something changed, and draws nothing while hidden.
//
// Times are the page's arrival times (Date.now, ms): the relay's trade time is text of no
// fixed form, and a window that ends at "now" needs one clock for every point.
(function() {
'use strict';

const kBucketMs = 1000;
const kWindowMs = 30 * 60 * 1000;
// Eight hours of one-second buckets (a whole trading day with its extended hours): about
// 3 MB at most, however many trades a second arrive. The oldest buckets go first.
const kMaxBuckets = 8 * 60 * 60;
// Room above and below the prices, as a share of their span.
const kPadShare = 0.08;
// Half the range shown around a price that never moved: a relative part, with a floor of a
// cent so that a price of zero-point-something still gets a band.
const kFlatShare = 0.001;
const kFlatFloor = 0.01;
// Share of the plot height the volume bars may take.
const kVolumeShare = 0.22;
// The shortest span drawn: a session's first seconds spread over a minute, not over the
// whole window, where they would be a sliver at its right edge.
const kMinSpanMs = 60 * 1000;
// One key or wheel step moves the window by this share of it.
const kStepShare = 0.1;

function isNumber(value) { return typeof value === 'number' && Number.isFinite(value); }

// ---- series ------------------------------------------------------------------------------

// One-second OHLC + volume buckets, oldest first, at most `maxBuckets` of them. A bucket may
// carry a VWAP and no trade (open..close null, count 0). A time earlier than the newest
// bucket (the wall clock stepped back) counts into the newest bucket, so the buckets stay in
// order.
function createSeries(maxBuckets) {
  let buckets = [];
  let trades = 0;
  let lastVwap = null;

  function bucketFor(t) {
    const start = Math.floor(t / kBucketMs) * kBucketMs;
    const newest = buckets[buckets.length - 1];
    if (newest !== undefined && start <= newest.t) return newest;
    const bucket = {
      t: start,
      open: null,
      high: null,
      low: null,
      close: null,
      volume: 0,
      count: 0,
      vwap: null,
    };
    buckets.push(bucket);
    if (buckets.length > maxBuckets) {
      for (const dropped of buckets.splice(0, buckets.length - maxBuckets)) {
        trades -= dropped.count;
      }
    }
    return bucket;
  }

  // False (and nothing kept) for a trade without a usable price.
  function addTrade(t, price, size) {
    if (!isNumber(t) || !isNumber(price) || price <= 0) return false;
    const b = bucketFor(t);
    if (b.count === 0) {
      b.open = price;
      b.high = price;
      b.low = price;
    } else {
      b.high = Math.max(b.high, price);
      b.low = Math.min(b.low, price);
    }
    b.close = price;
    b.volume += isNumber(size) && size > 0 ? size : 0;
    b.count += 1;
    trades += 1;
    return true;
  }

  // True when the VWAP changed: depth updates repeat it many times a second.
  function addVwap(t, vwap) {
    if (!isNumber(t) || !isNumber(vwap) || vwap <= 0 || vwap === lastVwap) return false;
    lastVwap = vwap;
    bucketFor(t).vwap = vwap;
    return true;
  }

  function reset() {
    buckets = [];
    trades = 0;
    lastVwap = null;
  }

  return {addTrade, addVwap, reset, buckets: () => buckets, trades: () => trades};
}

// ---- decimation --------------------------------------------------------------------------

// Index of the first bucket at or after `t`.
function firstAtOrAfter(buckets, t) {
  let lo = 0;
  let hi = buckets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (buckets[mid].t < t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The buckets in [startMs, endMs) merged into `n` pixel columns: each column null (no bucket
// fell in it) or {open, high, low, close, volume, count, vwap}, where open..close are null
// when the column holds a VWAP but no trade. The cost follows the buckets in view, not the
// trades.
function columnsOf(buckets, startMs, endMs, n) {
  const cols = new Array(n).fill(null);
  if (n <= 0 || endMs <= startMs) return cols;
  const perMs = n / (endMs - startMs);
  for (let i = firstAtOrAfter(buckets, startMs); i < buckets.length; i += 1) {
    const b = buckets[i];
    if (b.t >= endMs) break;
    const x = Math.min(n - 1, Math.floor((b.t - startMs) * perMs));
    let c = cols[x];
    if (c === null) {
      c = {open: null, high: null, low: null, close: null, volume: 0, count: 0, vwap: null};
      cols[x] = c;
    }
    if (b.count > 0) {
      if (c.count === 0) {
        c.open = b.open;
        c.high = b.high;
        c.low = b.low;
      } else {
        c.high = Math.max(c.high, b.high);
        c.low = Math.min(c.low, b.low);
      }
      c.close = b.close;
      c.count += b.count;
      c.volume += b.volume;
    }
    if (b.vwap !== null) c.vwap = b.vwap;
  }
  return cols;
}

// ---- scale -------------------------------------------------------------------------------

// The price range {min, max} the columns need: their trades and VWAP, padded, and each LULD
// limit that lies within one span of them (a band several percent away would flatten the
// line to nothing; the panel marks such a limit at the edge instead). Null without any price.
// `luld` is null or {up, down}, either of them possibly null.
function priceScale(cols, luld) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const c of cols) {
    if (c === null) continue;
    if (c.count > 0) {
      lo = Math.min(lo, c.low);
      hi = Math.max(hi, c.high);
    }
    if (c.vwap !== null) {
      lo = Math.min(lo, c.vwap);
      hi = Math.max(hi, c.vwap);
    }
  }
  if (lo > hi) return null;
  if (hi === lo) {
    const half = Math.max(Math.abs(lo) * kFlatShare, kFlatFloor);
    lo -= half;
    hi += half;
  }
  const span = hi - lo;
  if (luld) {
    for (const limit of [luld.up, luld.down]) {
      if (!isNumber(limit) || limit <= 0) continue;
      if (limit >= lo - span && limit <= hi + span) {
        lo = Math.min(lo, limit);
        hi = Math.max(hi, limit);
      }
    }
  }
  const pad = (hi - lo) * kPadShare;
  return {min: lo - pad, max: hi + pad};
}

// ---- window ------------------------------------------------------------------------------

// Where the window may end, given the series' first and last bucket times: from one window
// after the first bucket (or the last, if the series is shorter) to the end of the last.
function endBounds(firstMs, lastMs, windowMs) {
  const latest = lastMs + kBucketMs;
  return {earliest: Math.min(latest, firstMs + windowMs), latest};
}

// The window [start, end) to draw and whether it follows the newest bucket. `endMs` is the
// user's chosen end, null to follow; it is kept inside endBounds. A session shorter than the
// window is drawn whole, over at least kMinSpanMs. Null for an empty series.
function viewWindow(buckets, endMs, windowMs) {
  if (buckets.length === 0) return null;
  const first = buckets[0].t;
  const {earliest, latest} = endBounds(first, buckets[buckets.length - 1].t, windowMs);
  const end = endMs === null ? latest : Math.min(latest, Math.max(earliest, endMs));
  const span = Math.min(windowMs, Math.max(kMinSpanMs, latest - first));
  return {start: end - span, end, following: end >= latest};
}

// The user's new end after moving the window by `deltaMs` (negative: back in time); null
// (follow the newest) once it reaches the end of the series.
function movedEnd(buckets, endMs, deltaMs, windowMs) {
  const view = viewWindow(buckets, endMs, windowMs);
  if (view === null) return null;
  const moved = viewWindow(buckets, view.end + deltaMs, windowMs);
  return moved.following ? null : moved.end;
}

// ---- panel -------------------------------------------------------------------------------

function pad2(n) { return n < 10 ? '0' + n : String(n); }

function clockOf(win, ms) {
  const d = new win.Date(ms);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

// The chart inside #chart, shown by the #chart-checkbox toolbar box or by a "page-state"
// whose `chart_enabled` is true (the --chart command line option). `priceText` formats a
// price as the rest of the page does. Main thread only.
function createChartPanel(doc, api, win, log, priceText) {
  const box = doc.getElementById('chart');
  const checkbox = doc.getElementById('chart-checkbox');
  if (box === null || checkbox === null) {
    log.error('chart: #chart or #chart-checkbox missing');
    return null;
  }
  const canvas = box.querySelector('canvas');
  const ctx = canvas.getContext('2d');
  const series = createSeries(kMaxBuckets);
  let luld = null;
  let endMs = null;  // the user's window end; null follows the newest trade
  let visible = false;
  let frame = null;
  let drag = null;  // {x, endMs} where a drag started

  function changed() {
    if (!visible || frame !== null) return;
    frame = win.requestAnimationFrame(draw);
  }

  function setVisible(shown) {
    visible = shown;
    checkbox.checked = shown;
    box.style.display = shown ? 'block' : 'none';
    box.dataset.shown = shown ? 'true' : 'false';
    changed();
  }

  function reset() {
    series.reset();
    luld = null;
    endMs = null;
    changed();
  }

  function onTrade(p) {
    if (p && series.addTrade(win.Date.now(), p.price, p.size)) changed();
  }

  function onDepth(p) {
    if (p && series.addVwap(win.Date.now(), p.vwap)) changed();
  }

  function onLuld(p) {
    if (!p) return;
    luld = {
      up: isNumber(p.limit_up) ? p.limit_up : null,
      down: isNumber(p.limit_down) ? p.limit_down : null
    };
    changed();
  }

  function onLuldConnection(p) {
    if (p && p.connected) return;
    luld = null;
    changed();
  }

  // A reloaded page gets the remembered trades in one go: they arrive, and are drawn, now.
  function onPageState(s) {
    if (!s || typeof s !== 'object') return;
    reset();
    if (Array.isArray(s.trades)) {
      for (const trade of s.trades) onTrade(trade);
    }
    if (s.depth_update) onDepth(s.depth_update);
    if (s.luld_update && s.luld_enabled) onLuld(s.luld_update);
    if (s.chart_enabled === true) setVisible(true);
  }

  function move(deltaMs) {
    endMs = movedEnd(series.buckets(), endMs, deltaMs, kWindowMs);
    changed();
  }

  function moveTo(ms) {
    endMs = ms;
    move(0);
  }

  function colours() {
    const style = win.getComputedStyle(doc.body);
    const v = (name) => style.getPropertyValue(name).trim();
    return {
      bg: v('--bg'),
      text: v('--text'),
      muted: v('--muted'),
      border: v('--border'),
      up: v('--bid'),
      down: v('--ask'),
      vwap: v('--amber'),
      luld: v('--warn'),
      halt: v('--alarm'),
    };
  }

  // Fits the canvas's backing store to its box; false while the box has no size.
  function fitCanvas() {
    const ratio = win.devicePixelRatio || 1;
    const w = Math.round(canvas.clientWidth * ratio);
    const h = Math.round(canvas.clientHeight * ratio);
    if (w <= 0 || h <= 0) return false;
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return true;
  }

  function draw() {
    frame = null;
    if (!visible || !fitCanvas()) return;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const c = colours();
    ctx.clearRect(0, 0, width, height);
    ctx.font = '10px monospace';
    ctx.textBaseline = 'top';
    const buckets = series.buckets();
    box.dataset.trades = String(series.trades());
    box.dataset.buckets = String(buckets.length);
    const view = viewWindow(buckets, endMs, kWindowMs);
    box.dataset.following = view === null || view.following ? 'true' : 'false';
    if (view === null) {
      ctx.fillStyle = c.muted;
      ctx.fillText('No trades yet', 6, 6);
      return;
    }
    const labelH = 12;
    const plotW = Math.max(1, Math.floor(width));
    const volH = Math.round((height - labelH) * kVolumeShare);
    const priceTop = labelH + 2;
    const priceH = Math.max(1, height - labelH - volH - priceTop - 2);
    const cols = columnsOf(buckets, view.start, view.end, plotW);
    const scale = priceScale(cols, luld);
    const yOf = (price) => priceTop + (scale.max - price) / (scale.max - scale.min) * priceH;

    // Volume bars, each in the colour of its column's move.
    let maxVol = 0;
    for (const col of cols)
      if (col !== null) maxVol = Math.max(maxVol, col.volume);
    const volBase = height - 1;
    ctx.globalAlpha = 0.6;
    for (let x = 0; x < cols.length && maxVol > 0; x += 1) {
      const col = cols[x];
      if (col === null || col.volume <= 0) continue;
      const h = Math.max(1, col.volume / maxVol * volH);
      ctx.fillStyle = col.close < col.open ? c.down : c.up;
      ctx.fillRect(x, volBase - h, 1, h);
    }
    ctx.globalAlpha = 1;
    ctx.fillStyle = c.border;
    ctx.fillRect(0, volBase - volH - 1, plotW, 1);

    // The LULD band: a limit in range is a solid line with the price beyond it tinted (the
    // VWAP is the dashed one); a limit off the scale is noted in the header instead.
    const offScale = [];
    if (luld && scale) {
      ctx.lineWidth = 1;
      for (const [label, limit, up] of [['LU', luld.up, true], ['LD', luld.down, false]]) {
        if (!isNumber(limit) || limit <= 0) continue;
        if (limit > scale.max || limit < scale.min) {
          offScale.push(label + ' ' + priceText(limit));
          continue;
        }
        const y = Math.round(yOf(limit)) + 0.5;
        ctx.globalAlpha = 0.12;
        ctx.fillStyle = c.halt;
        if (up)
          ctx.fillRect(0, priceTop, plotW, y - priceTop);
        else
          ctx.fillRect(0, y, plotW, priceTop + priceH - y);
        ctx.globalAlpha = 1;
        ctx.strokeStyle = c.luld;
        ctx.beginPath();
        ctx.moveTo(0, y);
        ctx.lineTo(plotW, y);
        ctx.stroke();
        ctx.fillStyle = c.luld;
        ctx.textAlign = 'right';
        ctx.fillText(label, plotW - 3, up ? y + 2 : y - 12);
        ctx.textAlign = 'left';
      }
    }

    if (scale !== null) {
      // Each column's range, then the closes as a step line: between trades the price stood.
      ctx.strokeStyle = c.muted;
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let x = 0; x < cols.length; x += 1) {
        const col = cols[x];
        if (col === null || col.count === 0 || col.high === col.low) continue;
        ctx.moveTo(x + 0.5, yOf(col.high));
        ctx.lineTo(x + 0.5, yOf(col.low));
      }
      ctx.stroke();
      const line = (pick, colour, dash) => {
        ctx.strokeStyle = colour;
        ctx.setLineDash(dash);
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        let last = null;
        for (let x = 0; x < cols.length; x += 1) {
          const value = cols[x] === null ? null : pick(cols[x]);
          if (value === null) continue;
          const y = yOf(value);
          if (last === null)
            ctx.moveTo(x, y);
          else
            ctx.lineTo(x, last);
          ctx.lineTo(x + 1, y);
          last = y;
        }
        if (last !== null && view.following) ctx.lineTo(plotW, last);
        ctx.stroke();
        ctx.setLineDash([]);
      };
      line((col) => col.vwap, c.vwap, [5, 3]);
      line((col) => (col.count > 0 ? col.close : null), c.text, []);

      // Labels: the range's top and bottom on the left, the newest close on the right.
      // They stand on the background, so that the line under them does not cross the digits.
      ctx.textAlign = 'left';
      for (const [price, y] of [[scale.max, priceTop], [scale.min, priceTop + priceH - 11]]) {
        const text = priceText(price);
        ctx.fillStyle = c.bg;
        ctx.fillRect(0, y - 1, ctx.measureText(text).width + 6, 12);
        ctx.fillStyle = c.muted;
        ctx.fillText(text, 3, y);
      }
      let close = null;
      for (let x = cols.length - 1; x >= 0 && close === null; x -= 1) {
        if (cols[x] !== null && cols[x].count > 0) close = cols[x].close;
      }
      if (close !== null) {
        const text = priceText(close);
        const w = ctx.measureText(text).width + 6;
        const y = Math.min(Math.max(priceTop, yOf(close) - 6), priceTop + priceH - 12);
        ctx.fillStyle = c.text;
        ctx.fillRect(plotW - w, y, w, 12);
        ctx.fillStyle = c.bg;
        ctx.textAlign = 'right';
        ctx.fillText(text, plotW - 3, y + 1);
      }
    }

    // The header line: the window's span and end, the VWAP key, limits off the scale.
    ctx.textAlign = 'left';
    ctx.fillStyle = c.muted;
    const minutes = Math.round((view.end - view.start) / 60000);
    const when = minutes + 'm' + (view.following ? '' : ' to ' + clockOf(win, view.end));
    ctx.fillText(when, 3, 1);
    let x = ctx.measureText(when).width + 10;
    ctx.fillStyle = c.vwap;
    ctx.fillText('VWAP', x, 1);
    x += ctx.measureText('VWAP').width + 8;
    if (offScale.length > 0) {
      ctx.fillStyle = c.luld;
      ctx.fillText(offScale.join(' '), x, 1);
    }
  }

  // ---- input: wheel, drag and keys move the window ----
  const stepMs = kWindowMs * kStepShare;
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
    if (delta !== 0) move(Math.sign(delta) * stepMs);
  }, {passive: false});
  canvas.addEventListener('pointerdown', (e) => {
    const view = viewWindow(series.buckets(), endMs, kWindowMs);
    if (view === null || e.button !== 0) return;
    drag = {x: e.clientX, endMs: view.end};
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (drag === null) return;
    const msPerPx = kWindowMs / Math.max(1, canvas.clientWidth);
    moveTo(drag.endMs - (e.clientX - drag.x) * msPerPx);
  });
  const endDrag = () => { drag = null; };
  canvas.addEventListener('pointerup', endDrag);
  canvas.addEventListener('pointercancel', endDrag);
  const keys = {
    ArrowLeft: () => move(-stepMs),
    ArrowRight: () => move(stepMs),
    PageUp: () => move(-kWindowMs),
    PageDown: () => move(kWindowMs),
    Home: () => moveTo(-Infinity),
    End: () => moveTo(null),
  };
  canvas.addEventListener('keydown', (e) => {
    const action = keys[e.key];
    if (action === undefined || e.ctrlKey || e.altKey || e.metaKey) return;
    e.preventDefault();
    action();
  });

  // A new size or palette needs a new picture.
  if (typeof win.ResizeObserver === 'function') {
    new win.ResizeObserver(changed).observe(box);
  } else {
    win.addEventListener('resize', changed);
  }
  if (typeof win.MutationObserver === 'function') {
    new win.MutationObserver(changed).observe(doc.body, {attributeFilter: ['data-palette']});
  }

  checkbox.addEventListener('change', () => setVisible(checkbox.checked));
  api.listen('trade-update', onTrade);
  api.listen('depth-update', onDepth);
  api.listen('luld-update', onLuld);
  api.listen('luld-connection-status', onLuldConnection);
  // A connection that comes up is a new symbol or a connect by the user: the chart starts
  // with it, as the backend's own memory of trades does.
  api.listen('connection-status', (p) => {
    if (p && p.connected) reset();
  });
  api.listen('page-state', onPageState);
  setVisible(false);
  return {setVisible, reset};
}

const exported = {
  kBucketMs,
  kWindowMs,
  kMaxBuckets,
  createSeries,
  columnsOf,
  priceScale,
  endBounds,
  viewWindow,
  movedEnd,
  createChartPanel,
};

if (typeof module !== 'undefined' && module.exports) module.exports = exported;
// app.js, loaded after this file, wires the panel in with the rest of the page.
if (typeof window !== 'undefined') window.ladderlineChart = Object.freeze(exported);
})();
