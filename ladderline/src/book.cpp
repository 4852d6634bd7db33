/*
 * Keeps each side of the order book as an open-addressed hash table from position to entry,
 * applies depth updates to it and merges entries into price levels. An update probes its side once
 * and uses that slot to overwrite, add or erase the row. Two derived records must follow every
 * such change: the per-level entry counts, kept only while a side is large, and the cached best
 * price, which is rescanned on demand. Aggregation works from the table alone and changes neither.
 * The refusal tracker stands apart: it turns a run of refused updates into one immediate report
 * and later summaries.
 */
#include "ladderline/book.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "ladderline/l2_types.hpp"

namespace ladderline::book {
namespace {

static_assert(kMaxPositionsPerSide >= l2_types::kMaxSnapshotRows,
              "a snapshot side must fit a side of the book");
static_assert(kMaxEntriesPerLevel <= std::numeric_limits<std::uint32_t>::max());

constexpr unsigned kInitialBits = 7;  // 128 slots: 64 positions before the first growth

// An entry of one aggregation pass: entries sorted by (key, visit) form runs of equal keys whose
// first element is the first visited, so each run is one level in visit order.
struct Keyed {
  std::int64_t key;
  std::uint32_t visit;
  // Borrowed from the side, which must not change while the pass runs.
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

// The level a price belongs to; none for a price that `aggregate` skips.
std::optional<std::int64_t> level_of(double price) {
  if (!std::isfinite(price)) return std::nullopt;
  return price_key(price);
}

// `run` must not be empty. The level takes the raw price of its first visited entry, not the
// rounded key. Entries beyond `kMaxLevelRows` are folded into one last row: with three too many it
// reads "+3 more" and carries the sum of those three sizes, so `total_size` still covers the whole
// run.
void fill_level(AggregatedLevel& level, std::span<const Keyed> run) {
  const std::size_t shown = std::min(run.size(), kMaxLevelRows);
  level.price = run.front().entry->price;
  level.total_size = 0;
  level.exchanges.clear();
  level.exchanges.reserve(shown + (run.size() > shown ? 1 : 0));
  for (const Keyed& k : run.first(shown)) {
    level.total_size = saturating_add(level.total_size, k.entry->size);
    level.exchanges.emplace_back(k.entry->exchange, k.entry->size);
  }
  if (run.size() == shown) return;
  std::int64_t rest = 0;
  for (const Keyed& k : run.subspan(shown)) rest = saturating_add(rest, k.entry->size);
  level.total_size = saturating_add(level.total_size, rest);
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "+" + std::to_string(…).
  char digits[24];
  const char* const digits_end =
      std::to_chars(digits, digits + sizeof digits, run.size() - shown).ptr;
  std::string text = "+";
  text.append(std::string_view(digits, digits_end)).append(" more");
  level.exchanges.emplace_back(std::move(text), rest);
}

}  // namespace

SideMap::SideMap()
    : slots_(std::size_t{1} << kInitialBits),
      used_(std::size_t{1} << kInitialBits),
      shift_(32 - kInitialBits) {}

// The unsigned cast gives negative positions a defined product, and the shift keeps its top bits
// as the index. With 128 slots the shift is 25: position 1 lands in slot 79 and position 2 in slot
// 30.
std::size_t SideMap::home_of(std::int32_t position) const {
  // Fibonacci hashing spreads consecutive and strided positions alike.
  return (static_cast<std::uint32_t>(position) * 0x9E3779B9u) >> shift_;
}

// Answers the slot that holds `position`, or else the empty slot where it belongs. The mask wraps
// the index and needs a power-of-two table; the loop ends because `store_at` keeps at least half
// the slots empty.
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
  // One more index bit for the doubled table. This and both swaps must come before the first
  // `probe` below, which reads the new state.
  --shift_;
  for (std::size_t i = 0; i < old_slots.size(); ++i) {
    if (old_used[i] == 0) continue;
    const std::size_t j = probe(old_slots[i].position);
    slots_[j] = std::move(old_slots[i]);
    used_[j] = 1;
  }
}

// `i` must come from `probe(position)` with no change to the table since.
void SideMap::store_at(std::size_t i, std::int32_t position, std::string_view exchange,
                       double price, std::int64_t size) {
  if (used_[i] == 0) {
    // Keeps the table at most half full: in 128 slots the 65th position gives 130 > 128 and
    // doubles it. Growing moves every entry, so the caller's index is void and is looked up again.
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

void SideMap::erase_at(std::size_t hole) {
  // Backward shift: pull later members of the probe run into the hole when the hole lies on
  // their path from their home slot, so lookups never need tombstones.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; used_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = home_of(slots_[j].position);
    // True when the entry's home lies after the hole, going round to `j`; moving it would put it
    // before its home, where a probe never looks. With the hole at 126 and `j` wrapped to 1, an
    // entry with home 127 stays and one with home 126 moves.
    const bool home_in_gap = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (home_in_gap) continue;
    std::swap(slots_[hole], slots_[j]);  // swap keeps both strings' storage for reuse
    hole = j;
  }
  used_[hole] = 0;
  --size_;
}

void SideMap::insert_or_assign(std::int32_t position, std::string_view exchange, double price,
                               std::int64_t size) {
  store_at(probe(position), position, exchange, price, size);
}

bool SideMap::erase(std::int32_t position) {
  const std::size_t i = probe(position);
  if (used_[i] == 0) return false;
  erase_at(i);
  return true;
}

// The pointer holds only until the side next changes, since growth and erasure move entries
// between slots.
const BookEntry* SideMap::find(std::int32_t position) const {
  const std::size_t i = probe(position);
  return used_[i] != 0 ? &slots_[i].entry : nullptr;
}

void L2Book::LevelCounts::start(const SideMap& side) {
  stop();
  for (const auto& [position, entry] : side) {
    if (const auto key = level_of(entry.price)) ++counts_[*key];
  }
  active_ = true;
}

void L2Book::LevelCounts::stop() {
  counts_ = {};  // gives the memory back, not just the entries
  active_ = false;
}

// Counts one more entry at `key`, or answers false and leaves the table as it was when the level
// already holds `limit`.
bool L2Book::LevelCounts::add(std::int64_t key, std::size_t limit) {
  const auto [it, inserted] = counts_.try_emplace(key, 0);
  if (it->second >= limit) {
    if (inserted) counts_.erase(it);
    return false;
  }
  ++it->second;
  return true;
}

void L2Book::LevelCounts::remove(std::int64_t key) {
  const auto it = counts_.find(key);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

// The price has to be read before the erase, which may shift another entry into the slot.
void L2Book::remove_at(SideMap& side, LevelCounts& levels, std::size_t slot) {
  if (levels.active()) {
    if (const auto from = level_of(side.slots_[slot].entry.price)) levels.remove(*from);
  }
  side.erase_at(slot);
  // Stops at half the limit, not just below it, so a side whose size wavers around the limit is
  // not recounted again and again.
  if (levels.active() && side.size() < kMaxEntriesPerLevel / 2) levels.stop();
}

// Insert and Update are treated alike: a held position is overwritten and a missing one is
// created. Size 0 deletes, and deleting a position that is not held still answers `Yes`. Refused
// updates count in `update_count_` too.
Applied L2Book::apply_update(const DepthUpdate& update) {
  ++update_count_;
  const bool bid = update.side == Side::Bid;
  SideMap& side = bid ? bids_ : asks_;
  LevelCounts& levels = bid ? bid_levels_ : ask_levels_;
  // One probe serves the whole update: the levels' table is apart from the side's.
  const std::size_t slot = side.probe(update.position);
  BookEntry* held = side.used_[slot] != 0 ? &side.slots_[slot].entry : nullptr;
  // A copy, because the entry behind `held` is overwritten or moved before `note_prices` needs the
  // old price.
  const std::optional<double> was = held != nullptr ? std::optional(held->price) : std::nullopt;
  if (update.operation == Operation::Delete || update.size == 0) {
    if (held != nullptr) {
      remove_at(side, levels, slot);
      note_prices(update.side, was, std::nullopt);
    }
    return Applied::Yes;
  }
  // The common case, a held row changing its size, stays in its level (an equal raw price has
  // an equal key): nothing to count.
  if (held != nullptr && (held->price == update.price || !levels.active())) {
    held->exchange.assign(update.exchange);  // reuses the slot's string storage
    held->price = update.price;
    held->size = update.size;
    note_prices(update.side, was, update.price);
    return Applied::Yes;
  }
  if (held == nullptr) {
    if (side.size() >= kMaxPositionsPerSide) return Applied::SideFull;
    // Until a side holds `kMaxEntriesPerLevel` entries no single level can exceed that number, so
    // counting starts only when a row is added beyond it.
    if (!levels.active() && side.size() >= kMaxEntriesPerLevel) levels.start(side);
  }
  if (levels.active()) {
    const auto from = held != nullptr ? level_of(held->price) : std::nullopt;
    const auto to = level_of(update.price);
    // Different raw prices can share a level: 10.00001 and 10.00002 both have key 100000. Then the
    // counts stay as they are and only the row is rewritten.
    if (from != to) {
      // Joins the new level before leaving the old one, so a refusal finds the old count intact
      // for `remove_at` to lower. A held row that is refused is dropped, not left at its former
      // price.
      if (to && !levels.add(*to, kMaxEntriesPerLevel)) {
        if (held != nullptr) {
          remove_at(side, levels, slot);
          note_prices(update.side, was, std::nullopt);
        }
        return Applied::LevelFull;
      }
      if (from) levels.remove(*from);
    }
  }
  side.store_at(slot, update.position, update.exchange, update.price, update.size);
  note_prices(update.side, was, update.price);
  return Applied::Yes;
}

// Keeps the cached best without a scan where it can. With a best bid of 10.02, a row joining at
// 10.03 becomes the best and one leaving 10.01 changes nothing; a row leaving the best price marks
// the cache stale, even if another row still holds that price.
void L2Book::note_prices(Side side, std::optional<double> left, std::optional<double> joined) {
  Best& best = best_[static_cast<std::size_t>(side)];
  if (best.stale || left == joined) return;
  // Without the first test, the first row of an empty side would match "no price" with "no best"
  // and force a needless scan.
  if (left && left == best.price) {
    best.stale = true;
    return;
  }
  if (!joined || !std::isfinite(*joined)) return;
  const bool highest = side == Side::Bid;
  if (!best.price || (highest ? *joined > *best.price : *joined < *best.price)) {
    best.price = joined;
  }
}

// Refills the cache although it is const, so even concurrent readers need a lock.
std::optional<double> L2Book::best_of(Side side) const {
  Best& best = best_[static_cast<std::size_t>(side)];
  if (best.stale) {
    best.price = best_price(this->side(side), side == Side::Bid);
    best.stale = false;
  }
  return best.price;
}

// True tells the caller to report this refusal itself; later ones in the burst are only counted
// for `due`.
bool RefusalBursts::refused(Clock::time_point now) {
  last_refusal_ = now;
  if (in_burst_) {
    ++unlogged_;
    return false;
  }
  in_burst_ = true;
  last_line_ = now;
  return true;
}

std::optional<RefusalBursts::Summary> RefusalBursts::due(std::optional<Clock::time_point> now) {
  if (!in_burst_) return std::nullopt;
  // An absent `now` ends the burst at once, so the branches below that read `*now` run only when
  // it is present.
  Summary summary{.refused = unlogged_, .ended = !now || *now - last_refusal_ >= kQuietGap};
  if (summary.ended) {
    in_burst_ = false;
  } else if (unlogged_ == 0 || *now - last_line_ < kSummaryEvery) {
    return std::nullopt;
  } else {
    last_line_ = *now;
  }
  unlogged_ = 0;
  // The first refusal was already reported, so a burst of one ends silently, while a burst of six
  // with no summary in between yields 5.
  if (summary.refused == 0) return std::nullopt;
  return summary;
}

std::optional<double> L2Book::best_bid() const {
  return best_of(Side::Bid);
}
std::optional<double> L2Book::best_ask() const {
  return best_of(Side::Ask);
}

// The price in ten-thousandths, so 12.34567 gives 123457. Values outside the 64-bit range,
// infinities included, are clamped because converting them would be undefined.
std::int64_t price_key(double price) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact in a double
  if (std::isnan(price)) return 0;
  const double rounded = std::round(price * 10000.0);  // halves away from zero
  if (rounded >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, since -2^63 itself fits.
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
  // The tie-break on `visit` gives equal keys a fixed order, which `std::sort` alone does not
  // promise.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.visit < b.visit;
  });
  // price_key never decreases as the price grows, so distinct keys order their levels' prices
  // strictly: walking runs by key is the (stable) sort by price.
  out.reserve(std::min(max_levels, keyed.size()));
  std::size_t kept = 0;
  // Hands out the elements already in `out` first, so their storage is reused from call to call.
  const auto next_level = [&]() -> AggregatedLevel& {
    if (kept == out.size()) out.emplace_back();
    return out[kept++];
  };
  const std::span<const Keyed> all(keyed);
  // Takes runs from the back while each run keeps its visit order: keys 100, 100, 101 give the
  // level of 101, then both entries of 100.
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
  // Drops levels left from an earlier, longer result.
  out.resize(kept);
}

std::vector<AggregatedLevel> aggregate(const SideMap& side, std::size_t max_levels,
                                       bool descending) {
  std::vector<AggregatedLevel> out;
  aggregate(side, max_levels, descending, out);
  return out;
}

}  // namespace ladderline::book
