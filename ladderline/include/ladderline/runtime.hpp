// The async runtime and its synchronisation primitives, on Boost.Asio with C++20 coroutines.
//
// Tasks are `asio::awaitable<>` coroutines started with `spawn` (runtime/task.hpp), each on a
// strand of its own: Asio's cancellation slots are not thread-safe, so a task's operations
// and the emission of its cancellation happen on the same strand. This header is the one to
// include; it brings the channel, the stop signal, the doorbell and the prioritised wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "ladderline/runtime/channel.hpp"
#include "ladderline/runtime/detail.hpp"
#include "ladderline/runtime/doorbell.hpp"
#include "ladderline/runtime/select.hpp"
#include "ladderline/runtime/stop.hpp"
#include "ladderline/runtime/task.hpp"

namespace ladderline::runtime {

// An io_context run by worker threads until `shutdown()` or destruction.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  Strand make_strand() { return asio::make_strand(io_); }

  // Stops the context and joins the workers (a worker calling this is left to end by
  // itself). Pending handlers are destroyed with the context, not run.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A lock that a coroutine awaits without blocking its thread; FIFO among waiters. A waiter
// whose task is cancelled leaves the queue and never receives the lock.
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  using Handler = detail::Completion<void(boost::system::error_code)>;

  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { enqueue(Handler(std::move(handler))); }, token);
  }

  void enqueue(Handler handler);
  void cancel_waiter(std::uint64_t id);
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitQueue<void(boost::system::error_code)> waiters_;
};

// A value behind its own async mutex: the shape of every field of the application state.
template <typename T>
class Guarded {
 public:
  class [[nodiscard]] Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Guarded;
    Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }

  // A copy of the value, taken under the lock.
  asio::awaitable<T> load() {
    auto guard = co_await mutex_.lock();
    co_return value_;
  }

  asio::awaitable<void> store(T value) {
    auto guard = co_await mutex_.lock();
    value_ = std::move(value);
  }

  // Replaces the value and returns the previous one (e.g. taking a handle out, leaving none).
  asio::awaitable<T> exchange(T value) {
    auto guard = co_await mutex_.lock();
    co_return std::exchange(value_, std::move(value));
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace ladderline::runtime
