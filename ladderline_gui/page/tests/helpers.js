'use strict';
// Shared test helpers: a seeded random generator and manual timers.

// Deterministic generator (mulberry32) so a failing case can be replayed from its seed.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// setTimeout/clearTimeout on a clock that moves only through advance(ms).
function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      pending.set(nextId, {fn, at: now + ms});
      return nextId++;
    },
    clearTimeout(id) { pending.delete(id); },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending].sort((x, y) => x[1].at - y[1].at)) {
        if (t.at <= now && pending.has(id)) {
          pending.delete(id);
          t.fn();
        }
      }
    },
    get pending() { return pending.size; },
    now: () => now,
  };
}

module.exports = {
  rng,
  fakeTimers
};
