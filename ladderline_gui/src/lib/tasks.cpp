#include "tasks.hpp"

#include <chrono>
#include <cstdlib>
#include <variant>
#include <vector>

#include "events.hpp"
#include "ladderline/log.hpp"

// Two g++ 12 coroutine bugs shape this file: an aggregate or capturing-lambda temporary in a
// full expression with a co_await is destroyed twice, and a co_await inside a condition can
// spin or crash. Such values and results are named first.

namespace ladderline::gui {
namespace {

namespace asio = boost::asio;
using runtime::ChannelEnded;
using runtime::PrioritisedWait;
using runtime::StopRequested;

spdlog::logger& logger() {
  return log::logger("ladderline_gui::tasks");
}

// Runs `on_record` for each record until a stop or the end of the channel. Returns how the
// loop ended, for the tasks that report it.
template <typename T, typename OnRecord>
asio::awaitable<bool> drain(runtime::StopReceiver stop, runtime::Receiver<T> records,
                            OnRecord on_record) {
  PrioritisedWait<T> wait(std::move(stop), std::move(records));
  for (;;) {
    auto event = co_await wait.next();
    if (std::holds_alternative<StopRequested>(event)) co_return true;
    if (std::holds_alternative<ChannelEnded>(event)) co_return false;
    if (auto* record = std::get_if<1>(&event)) {
      const bool go_on = co_await on_record(std::move(*record));
      if (!go_on) co_return false;
    }
  }
}

// The picture of one tick, taken in the order depth, book, metrics, volume, VWAP, one lock
// at a time.
asio::awaitable<DepthUpdatePayload> snapshot_depth(AppState& state,
                                                   std::vector<book::AggregatedLevel>& bids,
                                                   std::vector<book::AggregatedLevel>& asks) {
  const std::size_t depth = co_await state.depth.load();
  DepthUpdatePayload payload;
  {
    auto book = co_await state.book.lock();
    book::aggregate(book->bids(), depth, /*descending=*/true, bids);
    book::aggregate(book->asks(), depth, /*descending=*/false, asks);
    payload.best_bid = book->best_bid();
    payload.best_ask = book->best_ask();
    payload.update_count = book->update_count();
  }
  if (payload.best_bid && payload.best_ask) payload.spread = *payload.best_ask - *payload.best_bid;
  metrics::Metrics figures;
  {
    auto tracker = co_await state.metrics.lock();
    figures = tracker->update_metrics(bids, asks, payload.best_bid);
  }
  payload.pressure = figures.pressure;
  payload.pressure_z = figures.pressure_z;
  payload.cumulative_delta = figures.cumulative_delta;
  payload.upticks = figures.upticks;
  payload.downticks = figures.downticks;
  payload.total_volume = co_await state.total_volume.load();
  payload.vwap = co_await state.vwap.load();
  payload.bids = bids;
  payload.asks = asks;
  co_return payload;
}

// The traded volume at each of the ladder's levels, in the ladder's order.
// `update_count`: that of the depth-update these levels were sent with.
asio::awaitable<VolumeAtPricePayload> volume_at_levels(
    AppState& state, std::uint64_t update_count, const std::vector<book::AggregatedLevel>& bids,
    const std::vector<book::AggregatedLevel>& asks) {
  VolumeAtPricePayload payload;
  payload.update_count = update_count;
  payload.bids.reserve(bids.size());
  payload.asks.reserve(asks.size());
  auto volume = co_await state.volume_at_price.lock();
  for (const auto& level : bids) payload.bids.push_back(volume->at(level.price));
  for (const auto& level : asks) payload.asks.push_back(volume->at(level.price));
  co_return payload;
}

// Refused book records, told to the log a few lines per burst and to the feed's health as
// missed messages, so the page marks the book incomplete until a snapshot. A burst still open
// when the task ends (stopped, aborted or its feed gone) is counted then.
class Refusals {
 public:
  explicit Refusals(std::shared_ptr<feed_health::FeedHealth> health) : health_(std::move(health)) {}
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;
  ~Refusals() { tick(std::nullopt); }

  // `symbol`: the book's, for the log.
  void refused(book::Applied why, const book::DepthUpdate& update, const std::string& symbol) {
    if (health_) health_->missed(1);
    if (symbol_.empty()) symbol_ = symbol;
    if (!bursts_.refused(book::RefusalBursts::Clock::now())) return;
    const char* side = update.side == book::Side::Bid ? "bid" : "ask";
    if (why == book::Applied::SideFull) {
      logger().warn(
          "Book {}: refused a new {} position {}: the side holds {} positions, the most it "
          "keeps; the book may be incomplete (further refusals are counted)",
          symbol_, side, update.position, book::kMaxPositionsPerSide);
    } else {
      logger().warn(
          "Book {}: refused a {} row at position {}, price {}: the level holds {} entries, the "
          "most it keeps; the book may be incomplete (further refusals are counted)",
          symbol_, side, update.position, update.price, book::kMaxEntriesPerLevel);
    }
  }

  // Now and then (every tick); `now` none ends any burst.
  void tick(std::optional<book::RefusalBursts::Clock::time_point> now) {
    const auto summary = bursts_.due(now);
    if (!summary) return;
    logger().warn("Book {}: {} more records refused{}", symbol_, summary->refused,
                  summary->ended ? "" : " so far");
  }

 private:
  std::shared_ptr<feed_health::FeedHealth> health_;
  book::RefusalBursts bursts_;
  std::string symbol_;
};

// Closes the inside history when the depth task ends, by any path (an abort included).
struct HistoryCloser {
  aggressor::InsideHistory* history;
  ~HistoryCloser() {
    if (history != nullptr) history->close();
  }
};

}  // namespace

asio::awaitable<void> ws_depth_background(AppHandle app, std::shared_ptr<AppState> state,
                                          runtime::Receiver<book::DepthUpdate> records,
                                          runtime::StopReceiver stop) {
  PrioritisedWait<book::DepthUpdate> wait(std::move(stop), std::move(records), kDepthTickPeriod);
  bool dirty = false;
  // Reused between ticks: aggregation then allocates only when the book grows.
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  // The connection's health, stored before this task starts; none when run on its own.
  auto health = co_await state->feed_health.load();
  Refusals refusals(std::move(health));
  // Likewise the inside history; however this task ends, a trade waiting on it goes on.
  const auto history = co_await state->inside_history.load();
  const HistoryCloser closer{history.get()};
  std::uint64_t taken = 0;  // depth records taken, refused ones too: the connection counts them
  std::uint64_t sent_count = 0;  // the update count of the last depth-update sent
  bool sent_any = false;
  for (;;) {
    auto event = co_await wait.next();
    if (std::holds_alternative<StopRequested>(event)) {
      logger().info("WS depth background task shutting down");
      co_return;
    }
    if (auto* update = std::get_if<1>(&event)) {
      book::Applied applied = book::Applied::Yes;
      std::string symbol;
      aggressor::Inside inside;
      {
        auto book = co_await state->book.lock();
        applied = book->apply_update(*update);
        if (applied != book::Applied::Yes) symbol = book->symbol();
        if (history) inside = aggressor::Inside{book->best_bid(), book->best_ask()};
      }
      if (history) history->record(++taken, inside);
      dirty = true;
      if (applied != book::Applied::Yes) refusals.refused(applied, *update, symbol);
      continue;
    }
    if (std::holds_alternative<ChannelEnded>(event)) {
      refusals.tick(std::nullopt);
      logger().info("WS depth stream ended");
      co_await state->connected.store(false);
      ConnectionStatusPayload status;
      status.connected = false;
      status.symbol = co_await state->symbol.load();
      status.ibkr_rows = co_await state->ibkr_rows.load();
      app.shell->emit(kConnectionStatusEvent, to_json(status));
      co_return;
    }
    // A tick: emit only when something changed since the last emission.
    refusals.tick(book::RefusalBursts::Clock::now());
    const bool depth_changed = state->depth_changed.exchange(false);
    const bool volume_changed = state->volume_changed.exchange(false);
    // New volume figures alone send the book again, but never before this connection's first
    // book: an empty one would replace the earlier book the page keeps until data arrive.
    const bool figures_changed = state->figures_changed.exchange(false) && sent_any;
    const bool book_sent = depth_changed || dirty || figures_changed;
    if (book_sent) {
      const DepthUpdatePayload payload = co_await snapshot_depth(*state, bids, asks);
      app.shell->emit(kDepthUpdateEvent, to_json(payload));
      sent_count = payload.update_count;
      sent_any = true;
      dirty = false;
    }
    // For the levels just sent, or, when only trades came, those the page still shows.
    if (book_sent || volume_changed) {
      const VolumeAtPricePayload volume = co_await volume_at_levels(*state, sent_count, bids, asks);
      app.shell->emit(kVolumeAtPriceEvent, to_json(volume));
    }
    state->depth_ticks.fetch_add(1);
  }
}

asio::awaitable<void> ws_trades_background(AppHandle app, std::shared_ptr<AppState> state,
                                           runtime::Receiver<ibkr::TradeUpdate> records,
                                           runtime::StopReceiver stop) {
  const auto history = co_await state->inside_history.load();
  runtime::Doorbell bell;  // rung by the depth task when it reaches the record waited for
  bool full_logged = false;
  auto emit_trade = [app, &state, &history, &bell,
                     &full_logged](ibkr::TradeUpdate trade) -> asio::awaitable<bool> {
    aggressor::Aggressor side = aggressor::Aggressor::Unknown;
    if (history) {
      const auto deadline = runtime::SteadyClock::now() + aggressor::InsideHistory::kWaitBound;
      const auto lookup = co_await history->wait_for(trade.depth_before, deadline, bell);
      if (lookup.status == aggressor::InsideHistory::Status::Found) {
        side = aggressor::classify(trade.price, lookup.inside);
      }
    }
    TradeUpdatePayload payload;
    payload.time = std::move(trade.time);
    payload.price = trade.price;
    payload.size = trade.size;
    payload.exchange = std::move(trade.exchange);
    app.shell->emit(kTradeUpdateEvent, to_json(payload));
    TradeDetailPayload detail;
    detail.aggressor = side;
    detail.received_ms = trade.received_ms;
    app.shell->emit(kTradeDetailEvent, to_json(detail));
    if (side != aggressor::Aggressor::Unknown) {
      volume_at_price::VolumeAtPrice::Added added{};
      {
        auto volume = co_await state->volume_at_price.lock();
        added = volume->add(trade.price, trade.size, side);
      }
      if (added == volume_at_price::VolumeAtPrice::Added::Yes) {
        state->volume_changed.store(true);
      } else if (added == volume_at_price::VolumeAtPrice::Added::Full && !full_logged) {
        full_logged = true;
        logger().warn(
            "Volume at price: {} prices traded this connection, the most it keeps; trades at "
            "further prices are not counted",
            volume_at_price::VolumeAtPrice::kMaxPrices);
      }
    }
    co_return true;
  };
  co_await drain(std::move(stop), std::move(records), emit_trade);
}

asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                             runtime::Receiver<ws_client::RtVolume> records,
                                             runtime::StopReceiver stop) {
  auto store_figures = [state](ws_client::RtVolume figures) -> asio::awaitable<bool> {
    // Each figure under its own lock, total volume first; only positive figures replace.
    bool changed = false;
    {
      auto total = co_await state->total_volume.lock();
      const double updated = metrics::updated_figure(*total, figures.total_volume);
      changed = updated != *total;
      *total = updated;
    }
    {
      auto vwap = co_await state->vwap.lock();
      const double updated = metrics::updated_figure(*vwap, figures.vwap);
      changed = changed || updated != *vwap;
      *vwap = updated;
    }
    if (changed) state->figures_changed.store(true);
    co_return true;
  };
  co_await drain(std::move(stop), std::move(records), store_figures);
}

asio::awaitable<void> ws_status_background(AppHandle app,
                                           runtime::Receiver<ws_client::DepthStatus> records,
                                           runtime::StopReceiver stop) {
  auto emit_status = [app](ws_client::DepthStatus text) -> asio::awaitable<bool> {
    app.shell->emit(kDepthStatusEvent, depth_status_json(text));  // empty too: the page hides
    co_return true;
  };
  co_await drain(std::move(stop), std::move(records), emit_status);
}

asio::awaitable<void> ws_info_background(AppHandle app, std::shared_ptr<AppState> state,
                                         runtime::Receiver<ws_client::CompanyInfoRecord> records,
                                         runtime::StopReceiver stop) {
  auto store_and_emit = [app, state](ws_client::CompanyInfoRecord record) -> asio::awaitable<bool> {
    if (!record) co_return false;  // no more descriptions will come
    CompanyInfoPayload payload;
    payload.long_name = std::move(record->long_name);
    payload.industry = std::move(record->industry);
    payload.category = std::move(record->category);
    std::optional<CompanyInfoPayload> stored = payload;
    co_await state->company_info.store(std::move(stored));
    app.shell->emit(kCompanyInfoEvent, to_json(payload));
    co_return true;
  };
  co_await drain(std::move(stop), std::move(records), store_and_emit);
}

asio::awaitable<void> luld_multiplexed_background(AppHandle app, std::shared_ptr<AppState> state,
                                                  std::string symbol,
                                                  runtime::Receiver<luld::LuldUpdate> records,
                                                  runtime::StopReceiver stop) {
  const bool enabled = co_await state->luld_enabled.load();
  if (enabled) {
    co_await state->luld_connected.store(true);
    LuldConnectionStatusPayload status;
    status.connected = true;
    app.shell->emit(kLuldConnectionStatusEvent, to_json(status));
  }
  auto emit_band = [app, &symbol](luld::LuldUpdate band) -> asio::awaitable<bool> {
    LuldUpdatePayload payload;
    payload.symbol = symbol;
    payload.limit_up = band.limit_up;
    payload.limit_down = band.limit_down;
    app.shell->emit(kLuldUpdateEvent, to_json(payload));
    co_return true;
  };
  co_await drain(std::move(stop), std::move(records), emit_band);
  co_await state->luld_connected.store(false);
  LuldConnectionStatusPayload status;
  status.connected = false;
  app.shell->emit(kLuldConnectionStatusEvent, to_json(status));
}

namespace {

std::optional<std::int64_t> as_shown(std::optional<std::int64_t> ms) {
  if (!ms) return ms;
  const std::int64_t unit = *ms < 10'000 ? 100 : *ms < 120'000 ? 1'000 : 60'000;
  return *ms / unit * unit;
}

feed_health::Health shown_part(feed_health::Health h) {
  h.data_age_ms = as_shown(h.data_age_ms);
  // The silence is shown only while stale, and then in whole seconds.
  if (h.state != feed_health::State::Stale) {
    h.silent_ms.reset();
  } else if (h.silent_ms) {
    h.silent_ms = *h.silent_ms / 1'000;
  }
  return h;
}

// An age as the page has it now: what it got, advanced by the time since. The clock's cuts to
// whole milliseconds may leave the two a millisecond or two apart with no news at all.
void advance(std::optional<std::int64_t>& paged, std::optional<std::int64_t> now,
             std::int64_t since_shown_ms) {
  if (!paged) return;
  *paged += since_shown_ms;
  if (now && std::abs(*now - *paged) <= 2) paged = now;
}

}  // namespace

bool shown_differently(const feed_health::Health& now, const feed_health::Health& shown,
                       std::chrono::milliseconds since_shown) {
  feed_health::Health paged = shown;
  // After a disconnect the page holds the ages where they stopped.
  if (shown.state != feed_health::State::Disconnected) {
    advance(paged.data_age_ms, now.data_age_ms, since_shown.count());
    advance(paged.silent_ms, now.silent_ms, since_shown.count());
  }
  return shown_part(now) != shown_part(paged);
}

asio::awaitable<void> feed_health_background(AppHandle app,
                                             std::shared_ptr<feed_health::FeedHealth> health,
                                             runtime::StopReceiver stop) {
  runtime::Doorbell bell;
  stop.attach(bell);
  runtime::IntervalClock clock(kHealthTickPeriod);
  std::optional<feed_health::Health> shown;
  feed_health::Clock::time_point shown_at;
  for (;;) {
    if (stop.has_changed()) {
      if (stop.mark_seen()) co_return;
      continue;
    }
    if (clock.take_tick()) {
      const feed_health::Clock::time_point at = feed_health::Clock::now();
      feed_health::Health now = health->evaluate(at);
      if (!shown ||
          shown_differently(now, *shown,
                            std::chrono::duration_cast<std::chrono::milliseconds>(at - shown_at))) {
        app.shell->emit(kFeedHealthEvent, to_json(now));
        shown = std::move(now);
        shown_at = at;
      }
      continue;
    }
    co_await bell.wait_until(clock.deadline());
  }
}

}  // namespace ladderline::gui
