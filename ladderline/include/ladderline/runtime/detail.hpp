// Shared plumbing of the runtime primitives: aliases and the deferred completion of a stored
// handler. Include "ladderline/runtime.hpp" rather than this file.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ladderline::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace detail {

// A completion handler kept by a primitive until an event (a ring, a free slot, an unlock)
// completes it, possibly from another thread.
//
// The handler always runs later on its own executor, never inline in the caller of
// `complete` (which may hold a lock or run on the waiter's strand). The executor is captured
// with its concrete type when the operation starts: the type-erased executor of
// `any_completion_handler` cannot require `blocking.never` and would run the handler inline.
template <typename Signature>
class Completion;

template <typename... Args>
class Completion<void(Args...)> {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  template <typename H>
  requires(!std::is_same_v<std::decay_t<H>, Completion>) explicit Completion(H&& handler)
      : executor_(asio::prefer(
            asio::require(asio::get_associated_executor(handler), asio::execution::blocking.never),
            asio::execution::outstanding_work.tracked)),
        handler_(std::forward<H>(handler)) {}
  Completion(Completion&&) noexcept = default;
  // Boost 1.81's `any_completion_handler::operator=(&&)` wraps the source in a new handler
  // that wraps itself again, without end (a stack overflow, e.g. when a deque of waiters
  // shifts on erase): move through the constructor and a swap instead.
  Completion& operator=(Completion&& other) noexcept {
    executor_ = std::move(other.executor_);
    Handler moved(std::move(other.handler_));
    handler_.swap(moved);
    return *this;
  }

  // The slot the waiting operation was started with (empty when it cannot be cancelled).
  asio::cancellation_slot slot() const { return asio::get_associated_cancellation_slot(handler_); }

  // Runs the handler with `args` on its executor. The cancellation slot is cleared there
  // first, on the waiter's strand, where the slot was assigned.
  template <typename... Values>
  void complete(Values&&... values) && {
    auto executor = std::move(executor_);
    executor.execute([handler = std::move(handler_),
                      args = std::tuple<Args...>(std::forward<Values>(values)...)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::apply(std::move(handler), std::move(args));
    });
  }

 private:
  Executor executor_;
  Handler handler_;
};

// The waiters of one primitive, first come first served, each with an id by which its
// cancellation finds it. Not locked: the owner guards it with its own mutex.
template <typename Signature, typename Payload = std::monostate>
class WaitQueue {
 public:
  struct Entry {
    std::uint64_t id;
    Completion<Signature> waiter;
    Payload payload;
  };

  // Queues `waiter`; its cancellation slot (if any) gets `on_cancel(id)`. Call on the waiter's
  // strand, where the slot is cleared again when the waiter completes.
  template <typename OnCancel>
  void push(Completion<Signature> waiter, Payload payload, OnCancel on_cancel) {
    const auto id = ++next_id_;
    if (auto slot = waiter.slot(); slot.is_connected()) {
      slot.assign(
          [on_cancel = std::move(on_cancel), id](asio::cancellation_type) { on_cancel(id); });
    }
    entries_.push_back(Entry{id, std::move(waiter), std::move(payload)});
  }

  // The waiter `id` if it still waits (not yet served).
  std::optional<Entry> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      std::optional<Entry> entry(std::move(*it));
      entries_.erase(it);
      return entry;
    }
    return std::nullopt;
  }

  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    std::optional<Entry> entry(std::move(entries_.front()));
    entries_.pop_front();
    return entry;
  }

  std::deque<Entry> take_all() { return std::exchange(entries_, {}); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::uint64_t next_id_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace detail
}  // namespace ladderline::runtime
