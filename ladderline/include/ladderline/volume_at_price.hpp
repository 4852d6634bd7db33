// Shares traded at each price since the connection began, split by who was aggressive: those
// that lifted the ask (buyers) and those that hit the bid (sellers). Prices are matched by
// `book::price_key`, as the ladder merges them into levels. Not synchronised: its owner keeps it
// behind a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "ladderline/aggressor.hpp"

namespace ladderline::volume_at_price {

struct Traded {
  std::int64_t lifted = 0;  // shares bought at the ask or through it
  std::int64_t hit = 0;     // shares sold at the bid or through it

  friend bool operator==(const Traded&, const Traded&) = default;
};

class VolumeAtPrice {
 public:
  // A whole session of a busy symbol trades at a few thousand prices; a relay that spreads prints
  // over endless prices would otherwise grow the table without end. Past it, prices already kept
  // go on counting and a new price is not counted at all (`add` says so).
  static constexpr std::size_t kMaxPrices = 20'000;

  explicit VolumeAtPrice(std::size_t max_prices = kMaxPrices) : max_prices_(max_prices) {}

  enum class Added : std::uint8_t {
    Yes,
    Ignored,  // unknown aggressor, a size not above 0 or a price not finite: counts nowhere
    Full,     // a new price while `max_prices` are kept
  };
  Added add(double price, std::int64_t size, aggressor::Aggressor side);

  // What traded at `price`'s level; zeros when nothing did.
  [[nodiscard]] Traded at(double price) const;
  [[nodiscard]] std::size_t prices() const { return by_key_.size(); }

 private:
  std::size_t max_prices_;
  std::unordered_map<std::int64_t, Traded> by_key_;
};

}  // namespace ladderline::volume_at_price
