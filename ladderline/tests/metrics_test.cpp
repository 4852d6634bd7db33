/*
 * Drives a metrics tracker with made-up book sides and checks the figures it returns together with
 * the windows it keeps. Each evaluation turns two size totals into a pressure and an imbalance,
 * pushes them into bounded histories, and compares the best bid with the last recorded one. That
 * state carries over from call to call, so the order of evaluations matters within a test, and a
 * case that must stand alone gets a fresh tracker. The free functions for window sums and volume
 * figures are checked directly at the end.
 */
#include "ladderline/metrics.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ladderline::metrics {
namespace {

using book::AggregatedLevel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Levels whose sizes sum to `total` (none for 0), split over two levels to check the summing.
std::vector<AggregatedLevel> levels(std::int64_t total) {
  if (total == 0) return {};
  // Integer division leaves the remainder to the second level, so the sum is exact for odd totals
  // too: 5 becomes 2 and 3, and 1 becomes 0 and 1.
  return {{10.0, total / 2, {}}, {9.99, total - total / 2, {}}};
}

Metrics evaluate(MetricsTracker& t, std::int64_t bid_total, std::int64_t ask_total,
                 std::optional<double> best_bid = std::nullopt) {
  const auto bids = levels(bid_total);
  const auto asks = levels(ask_total);
  return t.update_metrics(bids, asks, best_bid);
}

TEST(UpdateMetrics, PressureAndImbalanceOfOneEvaluation) {
  const struct {
    const char* what;
    std::int64_t bids, asks;
    double pressure;
    std::optional<double> imbalance;  // none: nothing pushed
  } cases[] = {
      {"both sides empty", 0, 0, 1.0, std::nullopt},
      {"asks empty", 300, 0, 1.0, 1.0},
      {"bids empty", 0, 300, 0.0, -1.0},
      {"three to one", 300, 100, 3.0, 0.5},
      {"one to four", 100, 400, 0.25, -0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsTracker t;
    const Metrics m = evaluate(t, c.bids, c.asks);
    EXPECT_EQ(m.pressure, c.pressure);
    EXPECT_EQ(m.pressure_z, std::nullopt);
    // The window size tells an imbalance that was not pushed from one that was pushed as 0, which
    // the cumulative delta alone cannot do.
    EXPECT_EQ(t.imbalance_window().size(), c.imbalance ? 1u : 0u);
    EXPECT_DOUBLE_EQ(m.cumulative_delta, c.imbalance.value_or(0.0));
    EXPECT_EQ(m.upticks + m.downticks, 0u);
  }
}

TEST(UpdateMetrics, EmptyBookLeavesCumulativeDeltaAsItWas) {
  MetricsTracker t;
  evaluate(t, 300, 100);
  EXPECT_EQ(evaluate(t, 0, 0).cumulative_delta, 0.5);
  EXPECT_EQ(t.imbalance_window().size(), 1u);
}

TEST(UpdateMetrics, ZScoreNeedsFiveSamplesAndUsesPopulationVariance) {
  MetricsTracker t;
  // Pressures 1..5: mean 3, population variance 2.
  for (std::int64_t p = 1; p <= 4; ++p)
    EXPECT_EQ(evaluate(t, 100 * p, 100).pressure_z, std::nullopt);
  const Metrics fifth = evaluate(t, 500, 100);
  ASSERT_TRUE(fifth.pressure_z.has_value());
  EXPECT_DOUBLE_EQ(*fifth.pressure_z, 2.0 / std::sqrt(2.0));

  MetricsTracker flat;
  for (int i = 0; i < 4; ++i) evaluate(flat, 200, 100);
  EXPECT_EQ(evaluate(flat, 200, 100).pressure_z, 0.0);  // std 0 is not above 1e-9
}

// After twenty calls the history is one 50.0 and nineteen 1.0, so the latest score is not 0. The
// next push drops the 50.0, and twenty equal values score 0. A score taken before the eviction
// would still see the outlier.
TEST(UpdateMetrics, TwentyFirstPressureEvictsTheOldestBeforeTheZScore) {
  MetricsTracker t;
  evaluate(t, 5000, 100);  // an outlier of 50.0 first
  Metrics m;
  for (int i = 0; i < 19; ++i) m = evaluate(t, 100, 100);
  ASSERT_EQ(t.pressure_history().size(), 20u);
  EXPECT_NE(m.pressure_z, 0.0);  // the outlier is still in the history
  m = evaluate(t, 100, 100);
  EXPECT_EQ(t.pressure_history().size(), 20u);
  EXPECT_EQ(t.pressure_history().front(), 1.0);
  EXPECT_EQ(m.pressure_z, 0.0);
}

TEST(UpdateMetrics, ImbalanceWindowHoldsOneHundred) {
  MetricsTracker t;
  Metrics m;
  for (int i = 0; i < 101; ++i) m = evaluate(t, 300, 100);
  EXPECT_EQ(t.imbalance_window().size(), 100u);
  // Each push adds 200/400 = 0.5, so a hundred kept entries sum to 50.0. Binary floating point
  // holds these values exactly, which permits an exact comparison.
  EXPECT_EQ(m.cumulative_delta, 50.0);
  EXPECT_EQ(t.imbalance_sum(), 50.0);
}

TEST(UpdateMetrics, BestBidTicksNeedAMoveAboveTheThreshold) {
  MetricsTracker t;
  const struct {
    std::optional<double> best_bid;
    std::uint32_t upticks, downticks;
  } steps[] = {
      {10.00, 0, 0},         // the first best bid only records
      {std::nullopt, 0, 0},  // no best bid: nothing changes
      {10.000005, 0, 0},     // within the threshold
      {10.01, 1, 0},         // compared with 10.000005, not with 10.00
      {10.00, 1, 1},        {std::nullopt, 1, 1},
      {10.5, 2, 1},  // compared with the last recorded 10.00
  };
  // One tracker runs through all the steps, so each row's counts include the ticks of the rows
  // before it.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Metrics m = evaluate(t, 100, 100, steps[i].best_bid);
    EXPECT_EQ(m.upticks, steps[i].upticks);
    EXPECT_EQ(m.downticks, steps[i].downticks);
  }
  EXPECT_EQ(t.last_best_bid(), 10.5);
}

TEST(UpdateMetrics, TickWindowKeepsTheLatestTwenty) {
  MetricsTracker t;
  double bid = 10.0;
  evaluate(t, 1, 1, bid);
  Metrics m;
  for (int i = 0; i < 25; ++i) m = evaluate(t, 1, 1, bid += 0.01);
  // The first bid only records, then 25 rises leave the latest 20. The five falls that follow push
  // out five rises, giving 15 and 5.
  EXPECT_EQ(m.upticks, 20u);
  for (int i = 0; i < 5; ++i) m = evaluate(t, 1, 1, bid -= 0.01);
  EXPECT_EQ(m.upticks, 15u);
  EXPECT_EQ(m.downticks, 5u);
  EXPECT_EQ(t.tick_directions().front(), 1);
  EXPECT_EQ(t.tick_directions().back(), -1);
}

TEST(UpdateMetrics, NeverReallocatesItsWindows) {
  MetricsTracker t;
  EXPECT_GE(t.pressure_history().capacity(), kPressureHistory + 1);
  EXPECT_GE(t.imbalance_window().capacity(), kImbalanceWindow + 1);
  EXPECT_GE(t.tick_directions().capacity(), kTickWindow + 1);
  const double* pressure = t.pressure_history().data();
  const double* imbalance = t.imbalance_window().data();
  const std::int8_t* ticks = t.tick_directions().data();
  // Enough rounds to overflow each window many times. The bid alternates between 10.0 and 10.01,
  // so every call after the first adds a tick. The spare slot checked above lets a value be pushed
  // before the oldest is removed.
  for (int i = 0; i < 300; ++i) evaluate(t, 100 + i, 100, 10.0 + (i % 2) * 0.01);
  EXPECT_EQ(t.pressure_history().data(), pressure);
  EXPECT_EQ(t.imbalance_window().data(), imbalance);
  EXPECT_EQ(t.tick_directions().data(), ticks);
}

TEST(PushWindow, KeepsTheSumIncrementally) {
  std::vector<double> window;
  double sum = 0.0;
  push_window(window, sum, 2, 1.0);
  push_window(window, sum, 2, 2.0);
  push_window(window, sum, 2, 4.0);
  EXPECT_EQ(window, (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(sum, 6.0);
  // The sum is carried, not recomputed: it keeps the rounding of every past step.
  sum = 0.5;
  push_window(window, sum, 2, 8.0);
  // The window is now {4, 8}, so summing it afresh would give 12, while the carried sum gives 6.5.
  EXPECT_EQ(sum, 0.5 + 8.0 - 2.0);
}

// The two figures are judged separately: a total of 0 keeps 1000 while a vwap of 10.25 is taken.
// NaN compares false with everything, so it counts as not positive.
TEST(ApplyVolume, OnlyPositiveFiguresReplace) {
  const VolumeFigures stored{1000.0, 10.0};
  const struct {
    double total, vwap;
    VolumeFigures expected;
  } cases[] = {
      {0.0, 10.25, {1000.0, 10.25}}, {2000.0, 10.5, {2000.0, 10.5}}, {-1.0, -1.0, {1000.0, 10.0}},
      {kNaN, kNaN, {1000.0, 10.0}},  {3000.0, 0.0, {3000.0, 10.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << ", " << c.vwap);
    EXPECT_EQ(apply_volume(stored, c.total, c.vwap), c.expected);
  }
}

}  // namespace
}  // namespace ladderline::metrics
