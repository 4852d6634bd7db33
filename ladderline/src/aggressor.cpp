#include "ladderline/aggressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ladderline::aggressor {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

double stored(std::optional<double> price) {
  return price.value_or(kNone);
}

std::optional<double> loaded(double price) {
  if (std::isnan(price)) return std::nullopt;
  return price;
}

}  // namespace

std::string_view aggressor_name(Aggressor aggressor) noexcept {
  switch (aggressor) {
    case Aggressor::Buy:
      return "buy";
    case Aggressor::Sell:
      return "sell";
    case Aggressor::Unknown:
      break;
  }
  return "unknown";
}

Aggressor classify(double price, const Inside& inside) noexcept {
  // A NaN compares false with everything and so reaches Unknown by itself.
  const bool lifted = inside.ask && price >= *inside.ask;
  const bool hit = inside.bid && price <= *inside.bid;
  if (lifted == hit) return Aggressor::Unknown;
  return lifted ? Aggressor::Buy : Aggressor::Sell;
}

InsideHistory::InsideHistory(std::size_t capacity)
    : slots_(std::max<std::size_t>(capacity, 1), Slot{kNone, kNone}) {}

void InsideHistory::record(std::uint64_t count, const Inside& inside) {
  std::shared_ptr<runtime::detail::Bell> wake;
  {
    std::lock_guard lock(mutex_);
    if (count <= reached_) return;
    slots_[count % slots_.size()] = Slot{stored(inside.bid), stored(inside.ask)};
    reached_ = count;
    if (waiter_ && reached_ >= wanted_) wake = std::exchange(waiter_, nullptr);
  }
  // Rung outside the lock, and only when someone waits: the depth task's usual cost is the
  // uncontended lock and one slot.
  if (wake) wake->ring();
}

void InsideHistory::close() {
  std::shared_ptr<runtime::detail::Bell> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = std::exchange(waiter_, nullptr);
  }
  if (wake) wake->ring();
}

InsideHistory::Lookup InsideHistory::find(std::uint64_t count) const {
  std::lock_guard lock(mutex_);
  return find_locked(count);
}

InsideHistory::Lookup InsideHistory::find_locked(std::uint64_t count) const {
  if (count > reached_) return Lookup{closed_ ? Status::Lost : Status::Pending, {}};
  if (reached_ - count >= slots_.size()) return Lookup{Status::Lost, {}};
  // Slot 0 starts empty, as the book does, until count `size` takes it.
  const Slot& slot = slots_[count % slots_.size()];
  return Lookup{Status::Found, Inside{loaded(slot.bid), loaded(slot.ask)}};
}

void InsideHistory::stop_waiting() {
  std::lock_guard lock(mutex_);
  waiter_.reset();
}

boost::asio::awaitable<InsideHistory::Lookup> InsideHistory::wait_for(
    std::uint64_t count, runtime::SteadyClock::time_point deadline, runtime::Doorbell& bell) {
  // Whatever ends the wait (an answer, the deadline, a cancellation) leaves no waiter behind.
  struct Unregister {
    InsideHistory* history;
    ~Unregister() { history->stop_waiting(); }
  } unregister{this};
  for (;;) {
    Lookup lookup;
    {
      std::lock_guard lock(mutex_);
      lookup = find_locked(count);
      if (lookup.status == Status::Pending) {
        waiter_ = bell.bell();
        wanted_ = count;
      }
    }
    if (lookup.status != Status::Pending) co_return lookup;
    if (runtime::SteadyClock::now() >= deadline) co_return lookup;
    // A ring left over from an earlier wait returns at once; the loop looks again.
    co_await bell.wait_until(deadline);
  }
}

}  // namespace ladderline::aggressor
