// Spawned tasks and their handles.
//
// `spawn` starts a coroutine on a strand of its own with a cancellation slot bound to it.
// `TaskHandle::abort` asks for terminal cancellation: the task's pending operation fails with
// `operation_aborted` and the task unwinds. `join` waits until the task has finished, however
// it ended. Dropping every handle leaves the task running. An exception that escapes a task
// is logged at ERROR (a cancellation at DEBUG) and ends that task only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "ladderline/runtime/detail.hpp"

namespace ladderline::runtime {

namespace detail {

class TaskState {
 public:
  using Joiner = Completion<void(boost::system::error_code)>;

  explicit TaskState(Executor strand) : strand_(std::move(strand)) {}

  const Executor& strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  // On `strand()` only.
  void emit_terminal() { signal_.emit(asio::cancellation_type::terminal); }
  void finish();
  bool finished();

  template <typename Token>
  auto async_join(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(Joiner(std::move(handler))); }, token);
  }

 private:
  void park(Joiner joiner);
  void cancel(std::uint64_t id);

  const Executor strand_;
  asio::cancellation_signal signal_;  // used on `strand_` only

  std::mutex mutex_;
  bool finished_ = false;
  WaitQueue<void(boost::system::error_code)> joiners_;
};

}  // namespace detail

class TaskHandle {
 public:
  // A handle of no task: it counts as finished.
  TaskHandle() = default;

  // Requests terminal cancellation of the task; no effect once it has finished. Any thread.
  void abort() const;

  // Waits until the task has finished. Cancellable (the task keeps running).
  asio::awaitable<void> join() const;

  bool finished() const;

 private:
  friend TaskHandle spawn(Executor, asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `executor`. `name` appears in the log line of a failure.
TaskHandle spawn(Executor executor, asio::awaitable<void> task, std::string name = "task");

// As `spawn`, for a task that is never aborted or joined (it ends by itself).
void spawn_detached(Executor executor, asio::awaitable<void> task, std::string name = "task");

}  // namespace ladderline::runtime
