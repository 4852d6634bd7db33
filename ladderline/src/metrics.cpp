/*
 * Turns successive snapshots of bid and ask levels into rolling indicators of pressure, imbalance
 * and best-bid movement. Each update feeds bounded histories kept in the tracker, so a result
 * depends on earlier calls and their order. The histories advance independently: an empty book
 * still adds a pressure sample but no imbalance.
 */
#include "ladderline/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace ladderline::metrics {
namespace {

// Appends `value`; returns the evicted oldest value when the queue then exceeds `capacity`.
// The queues are at most 100 long, so erasing the front is a short move within reserved
// storage.
template <class T>
std::optional<T> push_bounded(std::vector<T>& queue, std::size_t capacity, T value) {
  queue.push_back(value);
  if (queue.size() <= capacity) return std::nullopt;
  const T oldest = queue.front();
  queue.erase(queue.begin());
  return oldest;
}

std::int64_t total_size(std::span<const book::AggregatedLevel> levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = book::saturating_add(total, level.total_size);
  return total;
}

// A nearly flat history scores 0 instead of dividing by almost nothing. Given enough samples, a
// mean of 2, a deviation of 1 and a current value of 3 score 1.
std::optional<double> z_score(const std::vector<double>& history, double current) {
  if (history.size() < kMinZSamples) return std::nullopt;
  const auto n = static_cast<double>(history.size());
  double sum = 0.0;
  for (double x : history) sum += x;
  const double mean = sum / n;
  double squares = 0.0;
  for (double x : history) squares += (x - mean) * (x - mean);
  const double std_dev = std::sqrt(squares / n);  // population variance
  return std_dev > kMinStd ? (current - mean) / std_dev : 0.0;
}

}  // namespace

// Keeps sum equal to the window's total without re-adding it: at capacity 2, pushing 4 onto {1, 2}
// takes 3 to 7, then drops 1 to leave 6.
void push_window(std::vector<double>& window, double& sum, std::size_t capacity, double value) {
  sum += value;
  if (const auto evicted = push_bounded(window, capacity, value)) sum -= *evicted;
}

MetricsTracker::MetricsTracker() {
  // The extra slot is needed because push_bounded appends before it evicts.
  pressure_history_.reserve(kPressureHistory + 1);
  imbalance_window_.reserve(kImbalanceWindow + 1);
  tick_directions_.reserve(kTickWindow + 1);
}

Metrics MetricsTracker::update_metrics(std::span<const book::AggregatedLevel> bids,
                                       std::span<const book::AggregatedLevel> asks,
                                       std::optional<double> best_bid) {
  Metrics m;
  const std::int64_t bid_total = total_size(bids);
  const std::int64_t ask_total = total_size(asks);

  m.pressure =
      ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
  // Pushed before scoring, so the current value counts in its own mean and deviation.
  push_bounded(pressure_history_, kPressureHistory, m.pressure);
  m.pressure_z = z_score(pressure_history_, m.pressure);

  const std::int64_t both = book::saturating_add(bid_total, ask_total);
  // Skips an empty book, which would divide zero by zero. Bids of 300 against asks of 100 give
  // 0.5.
  if (both > 0) {
    const double imbalance =
        static_cast<double>(book::saturating_sub(bid_total, ask_total)) / static_cast<double>(both);
    push_window(imbalance_window_, imbalance_sum_, kImbalanceWindow, imbalance);
  }

  if (best_bid) {
    if (last_best_bid_) {
      const double last = *last_best_bid_;
      if (*best_bid > last + kTickThreshold) {
        push_bounded<std::int8_t>(tick_directions_, kTickWindow, 1);
      } else if (*best_bid < last - kTickThreshold) {
        push_bounded<std::int8_t>(tick_directions_, kTickWindow, -1);
      }
    }
    // Updated even when the move was within the threshold, so a slow drift of small steps records
    // no tick.
    last_best_bid_ = best_bid;
  }

  const auto ups = std::count(tick_directions_.begin(), tick_directions_.end(), std::int8_t{1});
  m.upticks = static_cast<std::uint32_t>(ups);
  // Only 1 and -1 are ever stored, so whatever is not an uptick is a downtick.
  m.downticks = static_cast<std::uint32_t>(tick_directions_.size()) - m.upticks;
  m.cumulative_delta = imbalance_sum_;
  return m;
}

}  // namespace ladderline::metrics
