/*
 * Runs coroutines on a pool of threads and lets them wait without blocking one, for a lock, a
 * ring, a stop signal or a task's end. A waiter is parked under a std::mutex, taken out under that
 * mutex by whichever event ends the wait, and completed after the mutex is released. Taking it out
 * settles races between wake-up, timeout and cancellation. The stop signal builds on the doorbell:
 * a send raises a version and rings the attached bells, and receivers compare versions to notice
 * it.
 */
#include "ladderline/runtime.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "ladderline/log.hpp"

namespace ladderline::runtime {

namespace {

spdlog::logger& logger() {
  return ladderline::log::logger("ladderline::runtime");
}

}  // namespace

// --- Runtime ---

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not take the process down with it; the worker goes on.
      for (;;) {
        // An exception leaves `run` without stopping the context, so it can be called again with
        // no restart. A normal return ends the thread.
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          logger().error("Unhandled exception on a runtime worker: {}", e.what());
        } catch (...) {
          logger().error("Unhandled exception on a runtime worker");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

// Handlers still queued when the context stops are not run. The destructor's call after an
// explicit one finds no threads left to join.
void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // joining itself would deadlock; `run` returns right after this handler
    } else {
      t.join();
    }
  }
  threads_.clear();
}

// --- AsyncMutex ---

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

// Tests `locked_` again: the holder may have let go since the caller's `try_lock` failed, and a
// waiter parked on a free lock would have nobody to wake it.
void AsyncMutex::enqueue(Handler handler) {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    std::move(handler).complete(boost::system::error_code{});
    return;
  }
  waiters_.push(std::move(handler), {}, [this](std::uint64_t id) { cancel_waiter(id); });
}

void AsyncMutex::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  // Not found: already granted; the waiter releases the lock when it unwinds.
  auto entry = waiters_.remove(id);
  lock.unlock();
  if (entry) std::move(entry->waiter).complete(asio::error::operation_aborted);
}

// With a waiter queued, `locked_` stays true through the handover, so a `try_lock` arriving in
// between cannot overtake it.
void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  auto next = waiters_.pop_front();
  if (!next) {
    locked_ = false;
    return;
  }
  lock.unlock();
  std::move(next->waiter).complete(boost::system::error_code{});  // ownership passes on
}

// --- Doorbell ---

namespace detail {

// Wakes the parked waiter or, with none, remembers the ring; several rings before the next wait
// count as one. An armed signal is taken out in either case, so it is emitted for one ring only.
void Bell::ring() {
  std::optional<Waiter> waiter;
  std::optional<std::pair<Executor, std::shared_ptr<asio::cancellation_signal>>> armed;
  {
    std::lock_guard lock(mutex_);
    if (waiter_) {
      waiter.swap(waiter_);  // the wake-up consumes the ring
    } else {
      rung_ = true;
    }
    armed.swap(armed_);
  }
  if (waiter) std::move(*waiter).complete(boost::system::error_code{});
  if (armed) {
    asio::post(armed->first, [signal = std::move(armed->second)] {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

bool Bell::take_ring() {
  std::lock_guard lock(mutex_);
  return std::exchange(rung_, false);
}

// Looks for a ring again, since one may have come after the caller's `take_ring`. Returns 0 when
// that ring completed the waiter at once, otherwise the number that `expire` and `cancel` must
// match to end this wait.
std::uint64_t Bell::park(Waiter waiter) {
  std::unique_lock lock(mutex_);
  if (std::exchange(rung_, false)) {
    lock.unlock();
    std::move(waiter).complete(boost::system::error_code{});
    return 0;
  }
  const auto generation = ++generation_;
  if (auto slot = waiter.slot(); slot.is_connected()) {
    slot.assign([this, generation](asio::cancellation_type) { cancel(generation); });
  }
  waiter_.emplace(std::move(waiter));
  waiter_generation_ = generation;
  return generation;
}

// Ends the wait without an error, as a ring does. If a ring ends wait 7 while its timer handler is
// already queued, and wait 8 then parks, `expire(7)` finds the numbers differ and leaves wait 8
// alone.
void Bell::expire(std::uint64_t generation) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_generation_ != generation) return;
    waiter.swap(waiter_);
  }
  std::move(*waiter).complete(boost::system::error_code{});
}

void Bell::cancel(std::uint64_t generation) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_generation_ != generation) return;
    waiter.swap(waiter_);
  }
  std::move(*waiter).complete(asio::error::operation_aborted);
}

// A ring that came before arming is answered at once, or the operation would run on through it.
// `rung_` stays set for a later `take_ring` or `park` to consume.
void Bell::arm(Executor executor, std::shared_ptr<asio::cancellation_signal> signal) {
  std::unique_lock lock(mutex_);
  if (rung_) {
    lock.unlock();
    asio::post(executor,
               [signal = std::move(signal)] { signal->emit(asio::cancellation_type::terminal); });
    return;
  }
  armed_.emplace(std::move(executor), std::move(signal));
}

void Bell::disarm() {
  std::lock_guard lock(mutex_);
  armed_.reset();
}

}  // namespace detail

asio::awaitable<void> Doorbell::wait() {
  if (bell_->take_ring()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [bell = bell_.get()](auto handler) { bell->park(detail::Bell::Waiter(std::move(handler))); },
      asio::use_awaitable);
}

// Returns the same way for a ring and for a passed deadline, so the caller must check which it
// was, as `wait_to_reconnect` does.
asio::awaitable<void> Doorbell::wait_until(SteadyClock::time_point deadline) {
  if (bell_->take_ring() || SteadyClock::now() >= deadline) co_return;
  if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
  timer_->expires_at(deadline);  // also cancels a wait left over from an earlier ring
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) {
        const auto generation = bell_->park(detail::Bell::Waiter(std::move(handler)));
        if (generation == 0) return;
        // The handler shares ownership of the bell, as it may run after the Doorbell is gone.
        timer_->async_wait([bell = bell_, generation](boost::system::error_code ec) {
          if (!ec) bell->expire(generation);
        });
      },
      asio::use_awaitable);
}

// Reports one tick however many periods have passed, and keeps `next_` on the original grid. With
// `next_` at 100, a period of 10 and `now` at 135, `next_` becomes 110, then gains (25 / 10 + 1) *
// 10 = 30 and ends at 140. The division truncates; the + 1 puts `next_` strictly after `now` even
// when `now` falls on a tick.
bool IntervalClock::take_tick(SteadyClock::time_point now) {
  if (now < next_) return false;
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  return true;
}

asio::awaitable<void> sleep_for(SteadyClock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- Stop signal ---

namespace detail {

void StopState::send(bool value) {
  std::unique_lock lock(mutex_);
  value_ = value;
  version_.fetch_add(1, std::memory_order_release);
  ring_all(std::move(lock));
}

void StopState::close() {
  std::unique_lock lock(mutex_);
  gone_.store(true, std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
  ring_all(std::move(lock));
}

// A sender that is gone reads as a stop, whatever value it sent last. Relaxed loads are enough
// because both writers hold the same mutex.
StopState::Snapshot StopState::snapshot() {
  std::lock_guard lock(mutex_);
  const bool gone = gone_.load(std::memory_order_relaxed);
  return {value_ || gone, version_.load(std::memory_order_relaxed), gone};
}

void StopState::attach(std::shared_ptr<Bell> bell) {
  std::lock_guard lock(mutex_);
  std::erase_if(bells_, [](const std::weak_ptr<Bell>& b) { return b.expired(); });
  bells_.push_back(bell);
}

// Takes over the caller's lock and releases it before ringing, so no bell's mutex is taken while
// this one is held. The shared pointers keep the bells alive meanwhile.
void StopState::ring_all(std::unique_lock<std::mutex> lock) {
  std::vector<std::shared_ptr<Bell>> bells;
  bells.reserve(bells_.size());
  for (const auto& weak : bells_) {
    if (auto bell = weak.lock()) bells.push_back(std::move(bell));
  }
  lock.unlock();
  for (const auto& bell : bells) bell->ring();
}

}  // namespace detail

StopSender::StopSender() : state_(std::make_shared<detail::StopState>()) {}

// The old state moves into `gone`, whose destructor closes it on return, so receivers of the
// replaced sender see a stop.
StopSender& StopSender::operator=(StopSender&& other) noexcept {
  StopSender gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->close();
}

void StopSender::send(bool value) {
  state_->send(value);
}

StopReceiver StopSender::subscribe() const {
  return StopReceiver(state_);
}

// Starts at the current version: a value sent before subscribing does not show up in
// `has_changed`.
StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> state)
    : state_(std::move(state)), seen_(state_->snapshot().version) {}

bool StopReceiver::has_changed() const {
  return state_->changed_since(seen_);
}

bool StopReceiver::mark_seen() {
  const auto now = state_->snapshot();
  seen_ = now.version;
  return now.stop;
}

asio::awaitable<bool> StopReceiver::changed() {
  if (has_changed()) co_return mark_seen();
  Doorbell bell;
  // Attached before the second look at the version: that look catches an earlier send, and a later
  // one rings the bell, which keeps the ring until `wait`.
  attach(bell);
  for (;;) {
    if (has_changed()) co_return mark_seen();
    co_await bell.wait();
  }
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  StopSender sender;
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

// --- Tasks ---

namespace detail {

// Setting the flag and taking the joiners in one locked step means a concurrent `park` is either
// in the list or sees the flag.
void TaskState::finish() {
  std::unique_lock lock(mutex_);
  finished_ = true;
  auto joiners = joiners_.take_all();
  lock.unlock();
  for (auto& joiner : joiners) std::move(joiner.waiter).complete(boost::system::error_code{});
}

bool TaskState::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskState::park(Joiner joiner) {
  std::unique_lock lock(mutex_);
  if (finished_) {
    lock.unlock();
    std::move(joiner).complete(boost::system::error_code{});
    return;
  }
  joiners_.push(std::move(joiner), {}, [this](std::uint64_t id) { cancel(id); });
}

void TaskState::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto entry = joiners_.remove(id);
  lock.unlock();
  if (entry) std::move(entry->waiter).complete(asio::error::operation_aborted);
}

}  // namespace detail

namespace {

// The completion handler holds `state`, so it lives until the task ends even when no handle is
// kept. A failure is only logged: joiners are completed without an error, so `join` does not tell
// success from failure.
void start(const std::shared_ptr<detail::TaskState>& state, asio::awaitable<void> task,
           std::string name) {
  asio::co_spawn(state->strand(), std::move(task),
                 asio::bind_cancellation_slot(
                     state->slot(), [state, name = std::move(name)](std::exception_ptr failure) {
                       if (failure) {
                         try {
                           std::rethrow_exception(failure);
                         } catch (const boost::system::system_error& e) {
                           if (e.code() == asio::error::operation_aborted) {
                             logger().debug("Task {} cancelled", name);
                           } else {
                             logger().error("Task {} failed: {}", name, e.what());
                           }
                         } catch (const std::exception& e) {
                           logger().error("Task {} failed: {}", name, e.what());
                         } catch (...) {
                           logger().error("Task {} failed with an unknown exception", name);
                         }
                       }
                       state->finish();
                     }));
}

}  // namespace

// Only requests the end and returns at once; `join` waits for it.
void TaskHandle::abort() const {
  if (!state_) return;
  // Emitted on the task's strand: the slot's handler belongs to the task's current operation.
  asio::post(state_->strand(), [state = state_] { state->emit_terminal(); });
}

asio::awaitable<void> TaskHandle::join() const {
  if (!state_ || state_->finished()) co_return;
  co_await state_->async_join(asio::use_awaitable);
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished();
}

// The strand keeps the task's steps and an abort's signal from running at the same time on two
// workers.
TaskHandle spawn(Executor executor, asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(std::move(executor)));
  start(state, std::move(task), std::move(name));
  return TaskHandle(std::move(state));
}

void spawn_detached(Executor executor, asio::awaitable<void> task, std::string name) {
  spawn(std::move(executor), std::move(task), std::move(name));
}

}  // namespace ladderline::runtime
