// The stop signal: a latest-value channel of bool, created false.
//
// `StopSender::send` stores a value and counts as a change for every receiver, whatever the
// value. When the sending side is gone the signal reads as stop (true) and counts as a change
// for ever after, so a task waiting for a change always ends. Receivers are copied to give
// several tasks the same signal; each copy remembers which change it has seen. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ladderline/runtime/detail.hpp"
#include "ladderline/runtime/doorbell.hpp"

namespace ladderline::runtime {

namespace detail {

class StopState {
 public:
  struct Snapshot {
    bool stop;
    std::uint64_t version;
    bool gone;
  };

  void send(bool value);
  void close();  // the sending side is gone
  Snapshot snapshot();
  // Without the lock: the tasks ask before every record, often on two threads at once.
  bool changed_since(std::uint64_t version) const {
    return gone_.load(std::memory_order_acquire) ||
           version_.load(std::memory_order_acquire) != version;
  }
  void attach(std::shared_ptr<Bell> bell);

 private:
  void ring_all(std::unique_lock<std::mutex> lock);

  std::mutex mutex_;  // guards every change; `changed_since` reads the two atomics alone
  bool value_ = false;
  std::atomic<bool> gone_ = false;
  std::atomic<std::uint64_t> version_ = 0;
  std::vector<std::weak_ptr<Bell>> bells_;
};

}  // namespace detail

class StopReceiver;

// The sending side; one per signal (move-only). Destroying it reads as stop for every receiver.
class StopSender {
 public:
  StopSender();
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  // Stores `value` (true asks the readers to stop); every receiver sees a change.
  void send(bool value = true);

  // A receiver that has seen the current value.
  StopReceiver subscribe() const;

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  // The current value; true once the sending side is gone.
  bool value() const { return state_->snapshot().stop; }

  // A change this receiver has not marked seen is pending (always, once the sender is gone).
  bool has_changed() const;

  // Marks the current change seen and returns the current value.
  bool mark_seen();

  // Rings `bell` on every change (several doorbells may be attached).
  void attach(const Doorbell& bell) { state_->attach(bell.bell()); }

  // Waits for a change (returns at once when one is pending), marks it seen and returns the
  // value. Cancellable.
  asio::awaitable<bool> changed();

 private:
  friend class StopSender;
  explicit StopReceiver(std::shared_ptr<detail::StopState> state);
  std::shared_ptr<detail::StopState> state_;
  std::uint64_t seen_ = 0;
};

// A new signal holding false, and a receiver of it.
std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace ladderline::runtime
