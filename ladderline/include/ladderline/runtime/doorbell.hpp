// The per-task doorbell behind every prioritised wait, and the interval clock.
//
// A task that waits for several sources (its stop signal, its channels, a clock) never races
// them against each other. Each pass of its loop checks, in priority order, what is already
// ready; only when nothing is, it waits on its doorbell, which every source rings when it
// becomes ready:
//
//   Doorbell bell;
//   stop.attach(bell);
//   records.attach(bell);
//   IntervalClock clock(100ms);
//   for (;;) {
//     if (stop.has_changed()) { if (stop.mark_seen()) co_return; continue; }
//     if (auto record = records.try_receive()) { handle(*record); continue; }
//     if (records.ended()) co_return;
//     if (clock.take_tick()) { on_tick(); continue; }
//     co_await bell.wait_until(clock.deadline());
//   }
//
// A ring between the checks and the wait is kept, so the wait returns at once and no event is
// missed; a queued record stays in its channel until the loop takes it, so cancelling the
// task never loses one. `next_event` (select.hpp) packages this loop for one channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ladderline/runtime/detail.hpp"

namespace ladderline::runtime {

using SteadyClock = std::chrono::steady_clock;

namespace detail {

// The thread-safe half of a doorbell: the sources keep a shared pointer to it.
class Bell {
 public:
  using Waiter = Completion<void(boost::system::error_code)>;

  // Rings: a waiting `park` completes; otherwise the next one returns at once. Any thread.
  void ring();

  // Consumes a pending ring; true when there was one.
  bool take_ring();

  // Keeps `waiter` until a ring (or `expire` with the returned generation); completes it at
  // once when a ring is pending. Returns 0 when completed at once.
  std::uint64_t park(Waiter waiter);

  // Completes the waiter of generation `generation`, if it still waits (its deadline passed).
  void expire(std::uint64_t generation);

  // While armed, a ring also emits terminal cancellation on `signal`, on `executor` (the
  // task's strand: cancellation signals are not thread-safe). Disarmed by the first ring.
  void arm(Executor executor, std::shared_ptr<asio::cancellation_signal> signal);
  void disarm();

 private:
  void cancel(std::uint64_t generation);

  std::mutex mutex_;
  bool rung_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Waiter> waiter_;
  std::uint64_t waiter_generation_ = 0;
  std::optional<std::pair<Executor, std::shared_ptr<asio::cancellation_signal>>> armed_;
};

}  // namespace detail

// One task's doorbell. `ring()` may be called from any thread; the waits belong to the one
// task that owns the doorbell and run on its executor (its strand).
class Doorbell {
 public:
  Doorbell() : bell_(std::make_shared<detail::Bell>()) {}

  void ring() const { bell_->ring(); }

  // The handle a source keeps to ring this doorbell.
  const std::shared_ptr<detail::Bell>& bell() const { return bell_; }

  // Returns once a ring happened since the last wait returned (at once if one is pending).
  asio::awaitable<void> wait();

  // As `wait`, but returns at `deadline` at the latest (at once if it has passed).
  asio::awaitable<void> wait_until(SteadyClock::time_point deadline);

  // Runs `op` on this task's executor until it ends or the doorbell rings, whichever is
  // first. A ring cancels `op` (terminal); if `op` then fails with `operation_aborted`, the
  // result is empty. A value that `op` produced is always returned, even when a ring came at
  // the same moment, so an interrupted read loses no data: check the sources again after
  // every return. A pending ring returns empty at once without starting `op`. Cancelling the
  // calling task cancels `op` as well.
  template <typename T>
  asio::awaitable<std::optional<T>> until_rung(asio::awaitable<T> op);

 private:
  std::shared_ptr<detail::Bell> bell_;
  std::optional<asio::steady_timer> timer_;
};

template <typename T>
asio::awaitable<std::optional<T>> Doorbell::until_rung(asio::awaitable<T> op) {
  static_assert(!std::is_void_v<T>,
                "until_rung needs a value to tell completion from interruption");
  if (bell_->take_ring()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // An abort of this task must reach `op`, which runs under its own signal.
  auto state = co_await asio::this_coro::cancellation_state;
  auto own_slot = state.slot();  // not connected when nobody can cancel this task
  if (own_slot.is_connected())
    own_slot.assign([signal](asio::cancellation_type type) { signal->emit(type); });
  bell_->arm(executor, signal);
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    result.emplace(
        co_await asio::co_spawn(executor, std::move(op),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable)));
  } catch (...) {
    failure = std::current_exception();
  }
  bell_->disarm();
  if (own_slot.is_connected()) own_slot.clear();
  if (!failure) co_return result;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Interrupted by a ring, not aborted: the task goes on and checks its sources.
    if (e.code() == asio::error::operation_aborted && !state.cancelled()) co_return std::nullopt;
    throw;
  }
}

// A periodic clock for prioritised loops: the first tick is due at once, later ones every
// `period`; ticks missed while the task was busy are skipped, not made up.
class IntervalClock {
 public:
  explicit IntervalClock(SteadyClock::duration period,
                         SteadyClock::time_point first = SteadyClock::now())
      : period_(period), next_(first) {}

  bool due(SteadyClock::time_point now = SteadyClock::now()) const { return now >= next_; }

  // Consumes a due tick (false when none is due); the next one is the first period boundary
  // after `now`.
  bool take_tick(SteadyClock::time_point now = SteadyClock::now());

  SteadyClock::time_point deadline() const { return next_; }
  SteadyClock::duration period() const { return period_; }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// Sleeps on the calling task's executor; cancellable.
asio::awaitable<void> sleep_for(SteadyClock::duration duration);

}  // namespace ladderline::runtime
