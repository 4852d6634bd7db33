// The async runtime and its synchronisation primitives, on Boost.Asio with C++20 coroutines.
//
// Tasks are `asio::awaitable<>` coroutines. Anything that can be cancelled runs on a strand:
// Asio's cancellation slots are not thread-safe, so a task's operations and the emission of
// its cancellation must happen on the same strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ladderline::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::io_context::executor_type>;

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

  // Stops the context and joins the workers. Pending handlers are destroyed, not run.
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
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };

  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { enqueue(Handler(std::move(handler))); }, token);
  }

  void enqueue(Handler handler);
  void cancel_waiter(std::uint64_t id);
  void unlock();
  static void complete(Handler handler, boost::system::error_code ec);

  std::mutex mutex_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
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
