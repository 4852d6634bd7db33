#include "ladderline/runtime.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/error.hpp>

namespace ladderline::runtime {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await async_acquire(asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::enqueue(Handler handler) {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    complete(std::move(handler), {});
    return;
  }
  const auto id = ++next_id_;
  // The slot is assigned here, on the waiter's strand, and cleared there in `complete`.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
  }
  waiters_.push_back({id, std::move(handler)});
}

void AsyncMutex::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      auto handler = std::move(it->handler);
      waiters_.erase(it);
      lock.unlock();
      complete(std::move(handler), asio::error::operation_aborted);
      return;
    }
  }
  // Already granted: the grant is on its way and the waiter releases it when it unwinds.
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  complete(std::move(next.handler), {});  // ownership passes on; `locked_` stays set
}

void AsyncMutex::complete(Handler handler, boost::system::error_code ec) {
  // Never inline: the caller may hold a guard's destructor frame or the waiter's own strand.
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::blocking.never,
                               asio::execution::outstanding_work.tracked);
  executor.execute([handler = std::move(handler), ec]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

}  // namespace ladderline::runtime
