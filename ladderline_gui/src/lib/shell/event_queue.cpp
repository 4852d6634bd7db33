#include "shell/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace ladderline::gui {

namespace {

EventPacing with_a_tape_row(EventPacing pacing) {
  pacing.tape_rows = std::max<std::size_t>(pacing.tape_rows, 1);
  return pacing;
}

}  // namespace

EventQueue::EventQueue(EventPacing pacing) : pacing_(with_a_tape_row(std::move(pacing))) {}

EventQueue::Kind EventQueue::kind_of(std::string_view name) const {
  if (!pacing_.tape_event.empty() && name == pacing_.tape_event) return Kind::Tape;
  if (!pacing_.tape_detail.empty() && name == pacing_.tape_detail) return Kind::TapeDetail;
  if (std::ranges::find(pacing_.latest_only, name) != pacing_.latest_only.end()) {
    return Kind::Latest;
  }
  return Kind::Ordered;
}

bool EventQueue::push(std::string_view name, std::string payload) {
  const Kind kind = kind_of(name);
  std::lock_guard lock(mutex_);
  if (kind == Kind::Latest) {
    // Few events wait at any time (at most the tape and one of each other kind), so the search
    // is short.
    const auto older = std::ranges::find(waiting_, name, &Event::name);
    if (older != waiting_.end()) waiting_.erase(older);
  } else if (kind == Kind::Tape && waiting_tape_ == pacing_.tape_rows) {
    const auto oldest = std::ranges::find(waiting_, name, &Event::name);
    // Its detail, if it has come: the first one after it, before the next row. A detail never
    // stands without its row, so a reloaded or caught-up tape shows each row with its detail.
    auto after = std::next(oldest);
    while (after != waiting_.end() && after->name != pacing_.tape_event &&
           after->name != pacing_.tape_detail) {
      ++after;
    }
    // By position: erasing from a deque invalidates every iterator into it.
    const auto row_at = oldest - waiting_.begin();
    if (after != waiting_.end() && after->name == pacing_.tape_detail) waiting_.erase(after);
    waiting_.erase(waiting_.begin() + row_at);
    --waiting_tape_;
    ++dropped_tape_;
  }
  if (kind == Kind::Tape) ++waiting_tape_;
  waiting_.push_back({std::string(name), std::move(payload)});
  return !std::exchange(busy_, true);
}

EventQueue::Batch EventQueue::take() {
  std::lock_guard lock(mutex_);
  Batch batch;
  if (waiting_.empty()) {
    busy_ = false;
    batch.dropped_trades = std::exchange(dropped_tape_, 0);
    return batch;
  }
  batch.events.assign(std::make_move_iterator(waiting_.begin()),
                      std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  waiting_tape_ = 0;
  return batch;
}

}  // namespace ladderline::gui
