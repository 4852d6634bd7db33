#include "ladderline/book.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace ladderline::book {
namespace {

constexpr unsigned kInitialBits = 7;  // 128 slots: 64 positions before the first growth

// An entry of one aggregation pass: entries sorted by (key, visit) form runs of equal keys whose
// first element is the first visited, so each run is one level in visit order.
struct Keyed {
  std::int64_t key;
  std::uint32_t visit;
  const BookEntry* entry;
};

std::optional<double> best_price(const SideMap& side, bool highest) {
  std::optional<double> best;
  for (const auto& [position, entry] : side) {
    if (!std::isfinite(entry.price)) continue;
    if (!best || (highest ? entry.price > *best : entry.price < *best)) best = entry.price;
  }
  return best;
}

void fill_level(AggregatedLevel& level, std::span<const Keyed> run) {
  level.price = run.front().entry->price;
  level.total_size = 0;
  level.exchanges.clear();
  level.exchanges.reserve(run.size());
  for (const Keyed& k : run) {
    level.total_size = saturating_add(level.total_size, k.entry->size);
    level.exchanges.emplace_back(k.entry->exchange, k.entry->size);
  }
}

}  // namespace

SideMap::SideMap()
    : slots_(std::size_t{1} << kInitialBits),
      used_(std::size_t{1} << kInitialBits),
      shift_(32 - kInitialBits) {}

std::size_t SideMap::home_of(std::int32_t position) const {
  // Fibonacci hashing spreads consecutive and strided positions alike.
  return (static_cast<std::uint32_t>(position) * 0x9E3779B9u) >> shift_;
}

std::size_t SideMap::probe(std::int32_t position) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(position);
  while (used_[i] != 0 && slots_[i].position != position) i = (i + 1) & mask;
  return i;
}

void SideMap::grow() {
  std::vector<Slot> old_slots(slots_.size() * 2);
  std::vector<std::uint8_t> old_used(used_.size() * 2);
  old_slots.swap(slots_);  // slots_ is now the empty, doubled table
  old_used.swap(used_);
  --shift_;
  for (std::size_t i = 0; i < old_slots.size(); ++i) {
    if (old_used[i] == 0) continue;
    const std::size_t j = probe(old_slots[i].position);
    slots_[j] = std::move(old_slots[i]);
    used_[j] = 1;
  }
}

void SideMap::insert_or_assign(std::int32_t position, std::string_view exchange, double price,
                               std::int64_t size) {
  std::size_t i = probe(position);
  if (used_[i] == 0) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow();
      i = probe(position);
    }
    used_[i] = 1;
    slots_[i].position = position;
    ++size_;
  }
  BookEntry& entry = slots_[i].entry;
  entry.exchange.assign(exchange);  // reuses the slot's string storage
  entry.price = price;
  entry.size = size;
}

bool SideMap::erase(std::int32_t position) {
  std::size_t hole = probe(position);
  if (used_[hole] == 0) return false;
  // Backward shift: pull later members of the probe run into the hole when the hole lies on
  // their path from their home slot, so lookups never need tombstones.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; used_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = home_of(slots_[j].position);
    const bool home_in_gap = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (home_in_gap) continue;
    std::swap(slots_[hole], slots_[j]);  // swap keeps both strings' storage for reuse
    hole = j;
  }
  used_[hole] = 0;
  --size_;
  return true;
}

const BookEntry* SideMap::find(std::int32_t position) const {
  const std::size_t i = probe(position);
  return used_[i] != 0 ? &slots_[i].entry : nullptr;
}

void L2Book::apply_update(const DepthUpdate& update) {
  SideMap& side = update.side == Side::Bid ? bids_ : asks_;
  if (update.operation != Operation::Delete && update.size != 0) {
    side.insert_or_assign(update.position, update.exchange, update.price, update.size);
  } else {
    side.erase(update.position);
  }
  ++update_count_;
}

std::optional<double> L2Book::best_bid() const {
  return best_price(bids_, true);
}
std::optional<double> L2Book::best_ask() const {
  return best_price(asks_, false);
}

std::int64_t price_key(double price) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact in a double
  if (std::isnan(price)) return 0;
  const double rounded = std::round(price * 10000.0);  // halves away from zero
  if (rounded >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

void aggregate(const SideMap& side, std::size_t max_levels, bool descending,
               std::vector<AggregatedLevel>& out) {
  std::vector<Keyed> keyed;
  keyed.reserve(side.size());
  std::uint32_t visit = 0;
  for (const auto& [position, entry] : side) {
    if (std::isfinite(entry.price)) keyed.push_back({price_key(entry.price), visit, &entry});
    ++visit;
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.visit < b.visit;
  });
  // price_key never decreases as the price grows, so distinct keys order their levels' prices
  // strictly: walking runs by key is the (stable) sort by price.
  out.reserve(std::min(max_levels, keyed.size()));
  std::size_t kept = 0;
  const auto next_level = [&]() -> AggregatedLevel& {
    if (kept == out.size()) out.emplace_back();
    return out[kept++];
  };
  const std::span<const Keyed> all(keyed);
  if (descending) {
    std::size_t end = all.size();
    while (end > 0 && kept < max_levels) {
      std::size_t begin = end - 1;
      while (begin > 0 && all[begin - 1].key == all[end - 1].key) --begin;
      fill_level(next_level(), all.subspan(begin, end - begin));
      end = begin;
    }
  } else {
    std::size_t begin = 0;
    while (begin < all.size() && kept < max_levels) {
      std::size_t end = begin + 1;
      while (end < all.size() && all[end].key == all[begin].key) ++end;
      fill_level(next_level(), all.subspan(begin, end - begin));
      begin = end;
    }
  }
  out.resize(kept);
}

std::vector<AggregatedLevel> aggregate(const SideMap& side, std::size_t max_levels,
                                       bool descending) {
  std::vector<AggregatedLevel> out;
  aggregate(side, max_levels, descending, out);
  return out;
}

}  // namespace ladderline::book
