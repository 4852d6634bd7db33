// Order-flow statistics of the connected symbol, evaluated once per depth-update emission.
//
// Every window counts emissions, not time and not book updates. Thread: a `MetricsTracker` is
// not synchronised; its owner keeps it behind one lock (the depth task evaluates it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ladderline/book.hpp"

namespace ladderline::metrics {

inline constexpr std::size_t kPressureHistory = 20;
inline constexpr std::size_t kImbalanceWindow = 100;
inline constexpr std::size_t kTickWindow = 20;
inline constexpr std::size_t kMinZSamples = 5;
inline constexpr double kMinStd = 1e-9;
inline constexpr double kTickThreshold = 0.00001;  // a best-bid move must exceed this, strictly

// The statistics of one evaluation.
struct Metrics {
  double pressure = 1.0;             // bid size ÷ ask size within the displayed depth
  std::optional<double> pressure_z;  // none until kMinZSamples pressures are held
  double cumulative_delta = 0.0;     // running sum of the imbalance window, −100..+100
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

class MetricsTracker {
 public:
  // Reserves every window's storage (one slot above its bound); evaluation never allocates.
  MetricsTracker();

  // `bids`/`asks`: the levels of this emission, already cut to the displayed depth;
  // `best_bid`: the best bid of the whole book.
  Metrics update_metrics(std::span<const book::AggregatedLevel> bids,
                         std::span<const book::AggregatedLevel> asks,
                         std::optional<double> best_bid);

  [[nodiscard]] std::optional<double> last_best_bid() const { return last_best_bid_; }
  [[nodiscard]] const std::vector<double>& pressure_history() const { return pressure_history_; }
  [[nodiscard]] const std::vector<double>& imbalance_window() const { return imbalance_window_; }
  [[nodiscard]] double imbalance_sum() const { return imbalance_sum_; }
  // +1 for an uptick, −1 for a downtick, oldest first.
  [[nodiscard]] const std::vector<std::int8_t>& tick_directions() const { return tick_directions_; }

 private:
  std::optional<double> last_best_bid_;
  std::vector<double> pressure_history_;  // oldest first
  std::vector<double> imbalance_window_;  // oldest first
  double imbalance_sum_ = 0.0;            // kept incrementally, never recomputed
  std::vector<std::int8_t> tick_directions_;
};

// Appends `value` to `window` and adds it to `sum`; when the window then holds more than
// `capacity` values, removes the oldest and subtracts it from `sum`.
void push_window(std::vector<double>& window, double& sum, std::size_t capacity, double value);

// The relay's latest volume and VWAP, as the depth-update shows them.
struct VolumeFigures {
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const VolumeFigures&, const VolumeFigures&) = default;
};

// One stored figure after a report: the reported value when it is above 0, else the stored one
// (0, negative and NaN reports keep what is stored). For callers that guard each figure on its
// own.
[[nodiscard]] inline double updated_figure(double stored, double reported) {
  return reported > 0.0 ? reported : stored;
}

// Both figures after one (total volume, VWAP) report.
[[nodiscard]] inline VolumeFigures apply_volume(VolumeFigures current, double total_volume,
                                                double vwap) {
  return {updated_figure(current.total_volume, total_volume), updated_figure(current.vwap, vwap)};
}

}  // namespace ladderline::metrics
