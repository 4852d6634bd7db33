// The loop shape of the consumer tasks, packaged: stop first, then records, then the clock.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "ladderline/runtime/channel.hpp"
#include "ladderline/runtime/doorbell.hpp"
#include "ladderline/runtime/stop.hpp"

namespace ladderline::runtime {

struct StopRequested {
  friend bool operator==(StopRequested, StopRequested) = default;
};
struct ChannelEnded {
  friend bool operator==(ChannelEnded, ChannelEnded) = default;
};
struct Tick {
  friend bool operator==(Tick, Tick) = default;
};

template <typename T>
using Event = std::variant<StopRequested, T, ChannelEnded, Tick>;

// Owns a task's stop receiver, its channel and optionally an interval clock (first tick at
// once, missed ticks skipped), and yields one event per call in priority order: a stop that
// is pending wins over queued records, a queued record over a due tick. A change of the stop
// signal to false is consumed here and waiting goes on. Cancelling `next` loses no record.
template <typename T>
class PrioritisedWait {
 public:
  PrioritisedWait(StopReceiver stop, Receiver<T> records,
                  std::optional<SteadyClock::duration> tick_period = std::nullopt)
      : stop_(std::move(stop)), records_(std::move(records)) {
    if (tick_period) clock_.emplace(*tick_period);
    stop_.attach(bell_);
    records_.attach(bell_);
  }

  asio::awaitable<Event<T>> next() {
    for (;;) {
      if (stop_.has_changed()) {
        if (stop_.mark_seen()) co_return StopRequested{};
        continue;
      }
      if (auto record = records_.try_receive())
        co_return Event<T>(std::in_place_index<1>, std::move(*record));
      if (records_.ended()) co_return ChannelEnded{};
      if (clock_) {
        if (clock_->take_tick()) co_return Tick{};
        co_await bell_.wait_until(clock_->deadline());
      } else {
        co_await bell_.wait();
      }
    }
  }

  StopReceiver& stop() { return stop_; }
  Receiver<T>& records() { return records_; }

 private:
  Doorbell bell_;
  StopReceiver stop_;
  Receiver<T> records_;
  std::optional<IntervalClock> clock_;
};

}  // namespace ladderline::runtime
