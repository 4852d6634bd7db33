#include "shell/event_queue.hpp"

#include <algorithm>
#include <utility>

#include "events.hpp"
#include "page_memory.hpp"

namespace ladderline::gui {

namespace {

enum class Kind : std::uint8_t { Ordered, Trade, Latest };

Kind kind_of(std::string_view name) {
  if (name == kTradeUpdateEvent) return Kind::Trade;
  if (name == kDepthUpdateEvent || name == kDepthStatusEvent || name == kCompanyInfoEvent ||
      name == kLuldUpdateEvent || name == kFeedHealthEvent) {
    return Kind::Latest;
  }
  return Kind::Ordered;
}

}  // namespace

bool EventQueue::push(std::string_view name, std::string payload) {
  const Kind kind = kind_of(name);
  std::lock_guard lock(mutex_);
  if (kind == Kind::Latest) {
    // Few events wait at any time (at most the tape's trades and one of each other kind), so
    // the search is short.
    const auto older = std::ranges::find(waiting_, name, &Event::name);
    if (older != waiting_.end()) waiting_.erase(older);
  } else if (kind == Kind::Trade && waiting_trades_ == kTapeRows) {
    const auto oldest = std::ranges::find(waiting_, kTradeUpdateEvent, &Event::name);
    waiting_.erase(oldest);
    --waiting_trades_;
    ++dropped_trades_;
  }
  if (kind == Kind::Trade) ++waiting_trades_;
  waiting_.push_back({std::string(name), std::move(payload)});
  return !std::exchange(busy_, true);
}

EventQueue::Batch EventQueue::take() {
  std::lock_guard lock(mutex_);
  Batch batch;
  if (waiting_.empty()) {
    busy_ = false;
    batch.dropped_trades = std::exchange(dropped_trades_, 0);
    return batch;
  }
  batch.events.assign(std::make_move_iterator(waiting_.begin()),
                      std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  waiting_trades_ = 0;
  return batch;
}

}  // namespace ladderline::gui
