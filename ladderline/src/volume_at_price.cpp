/*
 * Adds up traded size per price, split into buys and sells, for a limited number of distinct
 * prices.
 */
#include "ladderline/volume_at_price.hpp"

#include <cmath>

#include "ladderline/book.hpp"

namespace ladderline::volume_at_price {

VolumeAtPrice::Added VolumeAtPrice::add(double price, std::int64_t size,
                                        aggressor::Aggressor side) {
  if (side == aggressor::Aggressor::Unknown || size <= 0 || !std::isfinite(price)) {
    return Added::Ignored;
  }
  const std::int64_t key = book::price_key(price);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    // Only a new price can be refused. Once the table is full, known prices still accumulate.
    if (by_key_.size() >= max_prices_) return Added::Full;
    it = by_key_.emplace(key, Traded{}).first;
  }
  std::int64_t& total = side == aggressor::Aggressor::Buy ? it->second.lifted : it->second.hit;
  total = book::saturating_add(total, size);
  return Added::Yes;
}

Traded VolumeAtPrice::at(double price) const {
  // A non-finite price has no key; like a price without trades, it reads as zeros.
  if (!std::isfinite(price)) return {};
  const auto it = by_key_.find(book::price_key(price));
  return it == by_key_.end() ? Traded{} : it->second;
}

}  // namespace ladderline::volume_at_price
