// Cost of the book on the record path (one apply_update, and with the inside kept for the
// trades' aggressor) and of one depth tick (aggregation of
// both sides, best prices, metrics and, when built with the GUI, the depth-update JSON text).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ladderline/aggressor.hpp"
#include "ladderline/book.hpp"
#include "ladderline/metrics.hpp"
#ifdef LADDERLINE_BENCH_EVENTS
#include "events.hpp"
#endif

namespace {

using ladderline::book::AggregatedLevel;
using ladderline::book::DepthUpdate;
using ladderline::book::L2Book;
using ladderline::book::Operation;
using ladderline::book::Side;

const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE", "AMEX", "CHX"};

// Positions 0–49 per side; 60 % updates, 25 % inserts, 15 % deletes; prices near 100.
std::vector<DepthUpdate> record_stream(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<DepthUpdate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    DepthUpdate u;
    u.position = static_cast<std::int32_t>(rng() % 50);
    u.side = rng() % 2 == 0 ? Side::Bid : Side::Ask;
    const unsigned roll = rng() % 100;
    u.operation = roll < 60 ? Operation::Update : roll < 85 ? Operation::Insert : Operation::Delete;
    u.price = (u.side == Side::Bid ? 99.99 : 100.01) +
              (u.side == Side::Bid ? -0.01 : 0.01) * static_cast<double>(u.position / 4);
    u.size = 100 * static_cast<std::int64_t>(1 + rng() % 20);
    u.exchange = kExchanges[rng() % std::size(kExchanges)];
    out.push_back(std::move(u));
  }
  return out;
}

void BM_ApplyUpdate(benchmark::State& state) {
  const auto stream = record_stream(1 << 16);
  L2Book book("AAPL");
  for (const auto& u : stream) book.apply_update(u);  // warm: both sides populated
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(stream[i]);
    i = (i + 1) & (stream.size() - 1);
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyUpdate);

// The depth task's record path as it now runs: apply, read the inside, keep it for the trades.
// Against BM_ApplyUpdate it shows what judging trades costs each record.
void BM_ApplyUpdateKeepingTheInside(benchmark::State& state) {
  const auto stream = record_stream(1 << 16);
  L2Book book("AAPL");
  for (const auto& u : stream) book.apply_update(u);
  ladderline::aggressor::InsideHistory history;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(stream[i]);
    history.record(++count, ladderline::aggressor::Inside{book.best_bid(), book.best_ask()});
    i = (i + 1) & (stream.size() - 1);
  }
  benchmark::DoNotOptimize(history.find(count));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyUpdateKeepingTheInside);

// 200 entries per side at ~50 distinct prices, 3–6 exchanges per price.
L2Book deep_book() {
  std::mt19937 rng(7);
  L2Book book("AAPL");
  for (const Side side : {Side::Bid, Side::Ask}) {
    std::int32_t position = 0;
    for (int level = 0; position < 200; ++level) {
      const int exchanges = 3 + static_cast<int>(rng() % 4);
      for (int e = 0; e < exchanges && position < 200; ++e) {
        const double step = side == Side::Bid ? -0.01 : 0.01;
        book.apply_update({position++, side, Operation::Insert,
                           (side == Side::Bid ? 99.99 : 100.01) + step * level,
                           100 * static_cast<std::int64_t>(1 + rng() % 20),
                           kExchanges[(level + e) % std::size(kExchanges)]});
      }
    }
  }
  return book;
}

// One tick as the depth task runs it. state.range(0): 1 reuses the level buffers between ticks.
void BM_DepthTick(benchmark::State& state) {
  const L2Book book = deep_book();
  ladderline::metrics::MetricsTracker tracker;
  const bool reuse = state.range(0) == 1;
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!reuse) {
      bids = {};
      asks = {};
    }
    ladderline::book::aggregate(book.bids(), 50, true, bids);
    ladderline::book::aggregate(book.asks(), 50, false, asks);
    const auto best_bid = book.best_bid();
    const auto best_ask = book.best_ask();
    const auto m = tracker.update_metrics(bids, asks, best_bid);
#ifdef LADDERLINE_BENCH_EVENTS
    ladderline::gui::DepthUpdatePayload payload;
    payload.bids = std::move(bids);
    payload.asks = std::move(asks);
    payload.best_bid = best_bid;
    payload.best_ask = best_ask;
    if (best_bid && best_ask) payload.spread = *best_ask - *best_bid;
    payload.update_count = book.update_count();
    payload.pressure = m.pressure;
    payload.pressure_z = m.pressure_z;
    payload.cumulative_delta = m.cumulative_delta;
    payload.upticks = m.upticks;
    payload.downticks = m.downticks;
    const std::string json = ladderline::gui::to_json(payload);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
    bids = std::move(payload.bids);
    asks = std::move(payload.asks);
#else
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(best_ask);
#endif
  }
  state.counters["levels"] = static_cast<double>(bids.size() + asks.size());
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DepthTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The parts of a tick on their own, to see where its time goes.
void BM_AggregateOneSide(benchmark::State& state) {
  const L2Book book = deep_book();
  std::vector<AggregatedLevel> bids;
  for (auto _ : state) {
    if (state.range(0) == 0) bids = {};
    ladderline::book::aggregate(book.bids(), 50, true, bids);
    benchmark::DoNotOptimize(bids.data());
  }
}
BENCHMARK(BM_AggregateOneSide)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef LADDERLINE_BENCH_EVENTS
void BM_DepthUpdateJson(benchmark::State& state) {
  const L2Book book = deep_book();
  ladderline::gui::DepthUpdatePayload payload;
  payload.bids = ladderline::book::aggregate(book.bids(), 50, true);
  payload.asks = ladderline::book::aggregate(book.asks(), 50, false);
  for (auto _ : state) {
    const std::string json = ladderline::gui::to_json(payload);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_DepthUpdateJson)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
