// Bounded multi-producer, single-consumer channel.
//
// Contract:
// - `send` takes the record at once while there is room; when the channel is full it waits
//   (senders are served first come, first served) and fails, handing the record back, only
//   when the receiver is gone. Dropping the receiver wakes every waiting sender with that
//   failure and destroys what was queued.
// - When every `Sender` is gone the receiver still takes what is queued, then sees the end.
// - Records are taken in the order their sends completed; one producer's records keep their
//   order.
// - Cancellation loses nothing: a record stays queued until the receiver takes it, and a
//   cancelled send that was still waiting leaves the channel as if it had never been made
//   (the operation throws `operation_aborted`, as every cancelled operation of a task does).
// - A sender may hold back its wake-ups for a burst (`Sender::hold_wakeups`): its records are
//   queued at once, as always, and the receiver is woken once when the burst ends (or when a
//   send has to wait for room), not for the first record of each emptying of the queue.
// - The receiver takes what is queued in one go and hands it out a record at a time: one lock
//   per batch instead of one per record when both ends run at once on different threads. The
//   records it holds still count against the capacity until they are handed out.
// All members are thread-safe; a `Receiver` belongs to one task at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ladderline/runtime/detail.hpp"
#include "ladderline/runtime/doorbell.hpp"

namespace ladderline::runtime {

namespace detail {

template <typename T>
class ChannelState {
 public:
  using SendWaiter = Completion<void(boost::system::error_code, std::optional<T>)>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::shared_ptr<Bell> bell;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ != 0) return;
      bell = bell_;
    }
    if (bell) bell->ring();
  }

  // Outcome of the non-waiting part of a send.
  enum class Offer { Taken, Full, Gone };

  // Queues `value` if there is room (moved from only then), or reports why not. `quiet`: the
  // wake-up this record may owe the receiver is left to `wake_if_owed`.
  Offer offer(T& value, bool quiet) {
    std::shared_ptr<Bell> bell;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return Offer::Gone;
      if (!has_room()) return Offer::Full;
      queue_.push_back(std::move(value));
      bell = wake_up_for_push(quiet);
    }
    if (bell) bell->ring();
    return Offer::Taken;
  }

  // Rings the receiver if a quiet record is queued that it may not know of.
  void wake_if_owed() {
    std::shared_ptr<Bell> bell;
    {
      std::lock_guard lock(mutex_);
      if (!wake_owed_) return;
      wake_owed_ = false;
      bell = bell_;
    }
    if (bell) bell->ring();
  }

  // Waits for room for `value` (kept by the channel meanwhile). Completes with no record when
  // it was queued, with the record when the receiver is gone or the wait was cancelled.
  template <typename Token>
  auto async_send(T value, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [this](auto handler, T value) {
          park_sender(SendWaiter(std::move(handler)), std::move(value));
        },
        token, std::move(value));
  }

  // Receiver only. Hands out the batch taken last time; when it is spent, takes whatever is
  // queued now as the next one.
  std::optional<T> try_receive() {
    if (next_taken_ < taken_.size()) {
      std::optional<T> item(std::move(taken_[next_taken_++]));
      hand_out_one();
      // A sender waiting for room gets the freed place at once, as it always has.
      if (senders_parked_.load(std::memory_order_acquire)) admit_parked();
      return item;
    }
    std::vector<SendWaiter> admitted;
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      settle_taken();
      if (!queue_.empty()) {
        // Both keep their buffers: once grown to a batch, no record costs an allocation.
        taken_.clear();
        taken_.swap(queue_);
        item.emplace(std::move(taken_.front()));
        next_taken_ = 1;
        held_ = taken_.size() - 1;
        // The receiver is awake and drains what it holds before it waits again (see
        // `wake_up_for_push`): nothing queued is unknown to it any more.
        wake_owed_ = false;
      }
      // The first waiting senders' records take the freed places, keeping arrival order.
      admit(admitted);
    }
    complete_admitted(admitted);
    return item;
  }

  // Receiver only, as the two below.
  bool ended() {
    std::lock_guard lock(mutex_);
    return senders_ == 0 && queue_.empty() && next_taken_ == taken_.size();
  }

  // Records sent and not yet handed out.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return queue_.size() + (taken_.size() - next_taken_);
  }

  std::size_t parked_senders() {
    std::lock_guard lock(mutex_);
    return senders_waiting_.size();
  }

  // Replaces the receiver's doorbell; returns the previous one.
  std::shared_ptr<Bell> attach(std::shared_ptr<Bell> bell) {
    std::lock_guard lock(mutex_);
    return std::exchange(bell_, std::move(bell));
  }

  void close_receiver() {
    std::vector<T> dropped;  // destroyed after the lock is released
    std::vector<T> dropped_taken;
    std::unique_lock lock(mutex_);
    receiver_alive_ = false;
    bell_.reset();
    dropped.swap(queue_);
    dropped_taken.swap(taken_);
    next_taken_ = 0;
    held_ = 0;
    handed_out_.store(0, std::memory_order_relaxed);
    auto refused = senders_waiting_.take_all();
    senders_parked_.store(false, std::memory_order_release);
    lock.unlock();
    for (auto& parked : refused) {
      std::move(parked.waiter)
          .complete(boost::system::error_code{}, std::optional<T>(std::move(parked.payload)));
    }
  }

 private:
  void park_sender(SendWaiter waiter, T value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) {
      lock.unlock();
      std::move(waiter).complete(boost::system::error_code{}, std::optional<T>(std::move(value)));
      return;
    }
    if (has_room()) {  // room appeared since the offer
      queue_.push_back(std::move(value));
      auto bell = wake_up_for_push(false);
      lock.unlock();
      if (bell) bell->ring();
      std::move(waiter).complete(boost::system::error_code{}, std::optional<T>{});
      return;
    }
    senders_waiting_.push(std::move(waiter), std::move(value),
                          [this](std::uint64_t id) { cancel_sender(id); });
    senders_parked_.store(true, std::memory_order_release);
    // Room comes only from the receiver: it must know of the quiet records filling the queue.
    auto bell = std::exchange(wake_owed_, false) ? bell_ : nullptr;
    lock.unlock();
    if (bell) bell->ring();
  }

  // After a push, under the lock: the bell to ring, if any. The receiver waits only after
  // seeing the queue empty, so only the first record after that needs to wake it; a quiet
  // record leaves that wake-up owed, and the next loud one (or `wake_if_owed`) pays it.
  std::shared_ptr<Bell> wake_up_for_push(bool quiet) {
    const bool needed = queue_.size() == 1 || wake_owed_;
    if (!needed) return nullptr;
    if (quiet) {
      wake_owed_ = true;
      return nullptr;
    }
    wake_owed_ = false;
    return bell_;
  }

  void cancel_sender(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // Not found: already admitted; the record is queued and the success is on its way.
    auto parked = senders_waiting_.remove(id);
    senders_parked_.store(!senders_waiting_.empty(), std::memory_order_release);
    lock.unlock();
    if (parked) {
      std::move(parked->waiter)
          .complete(asio::error::operation_aborted, std::optional<T>(std::move(parked->payload)));
    }
  }

  // Under the lock. The records the receiver holds count against the capacity until it has
  // handed them out. A sender may read the count of those handed out a moment late, which can
  // only make it wait: parked, it is let in at the receiver's next record.
  bool has_room() const {
    const std::size_t upper = queue_.size() + held_;
    // The receiver's count is read only near the capacity: its cache line stays the receiver's.
    return upper < capacity_ || upper - handed_out_.load(std::memory_order_acquire) < capacity_;
  }

  // Receiver only: written by it alone, so no locked instruction is needed.
  void hand_out_one() {
    handed_out_.store(handed_out_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Under the lock, receiver only.
  void settle_taken() { held_ -= handed_out_.exchange(0, std::memory_order_acq_rel); }

  // Under the lock: waiting senders' records take the room there is, in arrival order.
  void admit(std::vector<SendWaiter>& admitted) {
    while (has_room()) {
      auto first = senders_waiting_.pop_front();
      if (!first) break;
      queue_.push_back(std::move(first->payload));
      admitted.push_back(std::move(first->waiter));
    }
    senders_parked_.store(!senders_waiting_.empty(), std::memory_order_release);
  }

  static void complete_admitted(std::vector<SendWaiter>& admitted) {
    for (auto& waiter : admitted) {
      std::move(waiter).complete(boost::system::error_code{}, std::optional<T>{});
    }
  }

  // Receiver only.
  void admit_parked() {
    std::vector<SendWaiter> admitted;
    {
      std::lock_guard lock(mutex_);
      settle_taken();
      admit(admitted);
    }
    complete_admitted(admitted);
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::vector<T> queue_;  // oldest first; taken whole by the receiver
  std::size_t held_ = 0;  // `taken_`'s size when the lock last saw it
  WaitQueue<void(boost::system::error_code, std::optional<T>), T>
      senders_waiting_;  // only while full
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  // A quiet record is queued that the receiver may not know of.
  bool wake_owed_ = false;
  std::shared_ptr<Bell> bell_;

  // The receiver's side, on cache lines of its own: the two ends run on different threads.
  // Its batch, taken from `queue_` under the lock and handed out without it.
  // Records before `next_taken_` are spent (moved from).
  alignas(64) std::vector<T> taken_;
  std::size_t next_taken_ = 0;
  std::atomic<std::size_t> handed_out_ = 0;  // out of `taken_` since `held_` was set
  // Mirrors "a sender is parked", so that the receiver takes the lock only when one is. It
  // changes rarely, so both threads keep it in their caches.
  alignas(64) std::atomic<bool> senders_parked_ = false;
  char line_end_[64 - sizeof(std::atomic<bool>)] = {};
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// A sending end; copy it for more producers. The channel ends for the receiver when the last
// copy is gone.
template <typename T>
class Sender {
 public:
  // A copy starts with its wake-ups not held.
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept
      : state_(std::move(other.state_)), quiet_(std::exchange(other.quiet_, false)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    std::swap(quiet_, other.quiet_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    release_wakeups();
    state_->remove_sender();
  }

  // Sends `value`, waiting while the channel is full. Fails, handing `value` back, only when
  // the receiver is gone. Completes without suspending when there is room.
  asio::awaitable<std::expected<void, T>> send(T value) {
    using Offer = typename detail::ChannelState<T>::Offer;
    switch (state_->offer(value, quiet_)) {
      case Offer::Taken:
        co_return std::expected<void, T>{};
      case Offer::Gone:
        co_return std::unexpected(std::move(value));
      case Offer::Full:
        break;
    }
    auto [ec, refused] =
        co_await state_->async_send(std::move(value), asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return std::expected<void, T>{};
  }

  // Queues `value` if there is room, without waiting; otherwise hands it back.
  std::expected<void, T> try_send(T value) {
    if (state_->offer(value, quiet_) == detail::ChannelState<T>::Offer::Taken) return {};
    return std::unexpected(std::move(value));
  }

  // Starts a burst: the records this sender queues from now on wake the receiver only at
  // `flush_wakeups` or `release_wakeups` (or when a send has to wait for room, or this sender
  // goes). Saves a cross-thread wake-up per record when the receiver keeps up. Flush before
  // this task waits for anything else (a socket read, a write): a held record waits for it.
  void hold_wakeups() { quiet_ = true; }

  // Wakes the receiver if a record of the burst may be unknown to it; the burst goes on.
  void flush_wakeups() {
    if (quiet_) state_->wake_if_owed();
  }

  // Ends the burst, flushing it.
  void release_wakeups() {
    flush_wakeups();
    quiet_ = false;
  }

  // Drops this sending end now (as its destruction would).
  void reset() { Sender gone(std::move(*this)); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
  bool quiet_ = false;  // within a burst (`hold_wakeups`)
};

// The one receiving end.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->close_receiver();
  }

  // The next queued record, if any.
  std::optional<T> try_receive() { return state_->try_receive(); }

  // True once every sender is gone and every queued record has been taken.
  bool ended() { return state_->ended(); }

  std::size_t size() { return state_->size(); }
  // Senders waiting for room: lets a test know a send is held back rather than guess by time.
  std::size_t parked_senders() { return state_->parked_senders(); }

  // Lets this channel ring `bell` when a record arrives in an empty queue or the last sender
  // goes. One doorbell at a time.
  void attach(const Doorbell& bell) { state_->attach(bell.bell()); }

  // The next record, waiting for one; empty once the channel has ended. Cancelling the wait
  // leaves every record queued.
  asio::awaitable<std::optional<T>> receive() {
    if (auto item = state_->try_receive()) co_return item;
    Doorbell own;
    auto previous = state_->attach(own.bell());
    struct Restore {
      detail::ChannelState<T>& state;
      std::shared_ptr<detail::Bell>& previous;
      ~Restore() { state.attach(std::move(previous)); }
    } restore{*state_, previous};
    for (;;) {
      if (auto item = state_->try_receive()) co_return item;
      if (state_->ended()) co_return std::nullopt;
      co_await own.wait();
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` records (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ladderline::runtime
