/*
 * Checks how traded volume is summed per price level and aggressor side. Trades go in through
 * add(), whose result says whether they counted, and at() and prices() then show the totals and
 * the number of levels kept.
 */
#include "ladderline/volume_at_price.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ladderline::volume_at_price {
namespace {

using aggressor::Aggressor;
using Added = VolumeAtPrice::Added;

TEST(VolumeAtPrice, CountsEachSideAtItsPriceLevel) {
  // NaN compares unequal even to itself, so it needs its own rejection and must not become a
  // level.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  VolumeAtPrice volume;
  struct Trade {
    double price;
    std::int64_t size;
    Aggressor side;
    Added expected;
  };
  const std::vector<Trade> trades = {
      {10.00, 100, Aggressor::Buy, Added::Yes},   {10.00, 30, Aggressor::Sell, Added::Yes},
      {10.000001, 5, Aggressor::Buy, Added::Yes},  // the same level on the ladder
      {10.01, 7, Aggressor::Sell, Added::Yes},    {10.01, 1000, Aggressor::Unknown, Added::Ignored},
      {10.02, 0, Aggressor::Buy, Added::Ignored}, {10.02, -50, Aggressor::Sell, Added::Ignored},
      {kNaN, 50, Aggressor::Buy, Added::Ignored}, {20.00, kMax, Aggressor::Buy, Added::Yes},
      {20.00, 1, Aggressor::Buy, Added::Yes},  // saturates, never wraps
  };
  for (const auto& t : trades) {
    SCOPED_TRACE(t.price);
    EXPECT_EQ(volume.add(t.price, t.size, t.side), t.expected);
  }
  EXPECT_EQ(volume.at(10.00), (Traded{105, 30}));
  // Lookups go to the nearest level just as additions do: 9.99999999 reads the level at 10.00,
  // whose buys are 100 + 5.
  EXPECT_EQ(volume.at(9.99999999), (Traded{105, 30}));
  EXPECT_EQ(volume.at(10.01), (Traded{0, 7}));
  EXPECT_EQ(volume.at(10.02), Traded{});
  EXPECT_EQ(volume.at(kNaN), Traded{});
  EXPECT_EQ(volume.at(20.00), (Traded{kMax, 0}));
  // The levels are 10.00, 10.01 and 20.00; ignored trades at 10.02 and NaN create none.
  EXPECT_EQ(volume.prices(), 3u);
}

TEST(VolumeAtPrice, PastTheCapKeptPricesCountAndNewOnesDoNot) {
  VolumeAtPrice volume(3);
  for (const double price : {1.0, 2.0, 3.0}) {
    EXPECT_EQ(volume.add(price, 10, Aggressor::Buy), Added::Yes);
  }
  // Full refuses only a fourth price. Level 2.0 exists already, so it still takes the sell below.
  EXPECT_EQ(volume.add(4.0, 10, Aggressor::Buy), Added::Full);
  EXPECT_EQ(volume.add(4.0, 10, Aggressor::Unknown), Added::Ignored) << "never a price at all";
  EXPECT_EQ(volume.add(2.0, 5, Aggressor::Sell), Added::Yes);
  EXPECT_EQ(volume.at(4.0), Traded{});
  EXPECT_EQ(volume.at(2.0), (Traded{10, 5}));
  EXPECT_EQ(volume.prices(), 3u);
  EXPECT_EQ(VolumeAtPrice().add(1.0, 1, Aggressor::Sell), Added::Yes);
}

}  // namespace
}  // namespace ladderline::volume_at_price
