// The order book of one symbol and the records that change it.
//
// Thread: an `L2Book` is not synchronised; its owner keeps it behind one lock (the depth task is
// its only writer). Prices are in the quote currency, sizes are shares.
//
// Non-finite prices: the relay sends finite prices, but a NaN cannot be ordered and an infinity
// has no place on a ladder (nor a JSON form). An entry whose price is NaN or ±infinity is stored
// like any other (it occupies its position until replaced or removed, and its update counts), but
// `aggregate`, `best_bid` and `best_ask` skip it, so the result is exactly what the book would
// give without that entry. Finite prices are never skipped, however large (they saturate in
// `price_key`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ladderline::book {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };
enum class Operation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change of one row of the book, as a relay transport hands it to the depth task.
struct DepthUpdate {
  std::int32_t position = 0;  // the row's identity within its side
  Side side = Side::Bid;
  Operation operation = Operation::Insert;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // may be empty

  friend bool operator==(const DepthUpdate&, const DepthUpdate&) = default;
};

// The row stored at one position. Never has size 0.
struct BookEntry {
  std::string exchange;  // exchange or market-maker code; may be empty
  double price = 0.0;
  std::int64_t size = 0;

  friend bool operator==(const BookEntry&, const BookEntry&) = default;
};

// One side of the book: position → entry. An open-addressing table (linear probing, deletion by
// backward shift, no tombstones) so that storing or removing a row touches one small array and
// allocates nothing once the table has room; it starts with room for 64 positions and doubles
// when half full. Any 32-bit position works.
//
// Iteration order is unspecified but deterministic: it depends only on the sequence of
// operations applied, never on addresses or time.
class SideMap {
 public:
  struct Slot {
    std::int32_t position = 0;
    BookEntry entry;
  };

  class const_iterator {
   public:
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const Slot& operator*() const { return map_->slots_[index_]; }
    const Slot* operator->() const { return &map_->slots_[index_]; }
    const_iterator& operator++() {
      ++index_;
      skip_free();
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }

   private:
    friend class SideMap;
    const_iterator(const SideMap* map, std::size_t index) : map_(map), index_(index) {
      skip_free();
    }
    void skip_free() {
      while (index_ < map_->used_.size() && map_->used_[index_] == 0) ++index_;
    }
    const SideMap* map_ = nullptr;
    std::size_t index_ = 0;
  };

  SideMap();

  // Stores the row at `position`, replacing what was there.
  void insert_or_assign(std::int32_t position, std::string_view exchange, double price,
                        std::int64_t size);
  // Removes `position`; false when it was absent.
  bool erase(std::int32_t position);
  [[nodiscard]] const BookEntry* find(std::int32_t position) const;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, used_.size()}; }

 private:
  [[nodiscard]] std::size_t home_of(std::int32_t position) const;
  // The slot holding `position`, or the free slot where it would go.
  [[nodiscard]] std::size_t probe(std::int32_t position) const;
  void grow();

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> used_;  // parallel to slots_: 1 where a slot holds a row
  std::size_t size_ = 0;
  unsigned shift_ = 0;  // 32 − log2(slot count), for Fibonacci hashing
};

// One row of the ladder: every entry of a side whose price has the same `price_key`.
struct AggregatedLevel {
  double price = 0.0;  // raw price of the first entry visited for this key
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // (exchange, size), visit order

  friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

class L2Book {
 public:
  explicit L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

  // Insert and Update with a non-zero size store the row (replacing any row at that position);
  // Delete, or a size of 0 with any operation, removes the position. Every call counts.
  void apply_update(const DepthUpdate& update);

  [[nodiscard]] const std::string& symbol() const { return symbol_; }
  [[nodiscard]] const SideMap& bids() const { return bids_; }
  [[nodiscard]] const SideMap& asks() const { return asks_; }
  [[nodiscard]] const SideMap& side(Side s) const { return s == Side::Bid ? bids_ : asks_; }
  [[nodiscard]] std::uint64_t update_count() const { return update_count_; }

  // Highest bid / lowest ask over every entry of the side (not only the levels that
  // `aggregate` keeps), raw prices; none when the side has no finite price.
  [[nodiscard]] std::optional<double> best_bid() const;
  [[nodiscard]] std::optional<double> best_ask() const;

 private:
  std::string symbol_;
  SideMap bids_;
  SideMap asks_;
  std::uint64_t update_count_ = 0;
};

// price × 10000 rounded to the nearest integer, halves away from zero; saturates to the int64
// range; NaN gives 0.
[[nodiscard]] std::int64_t price_key(double price) noexcept;

// Merges the entries of `side` by `price_key` into levels sorted by price (highest first when
// `descending`, lowest first otherwise) and keeps the first `max_levels` of them (0 → none).
[[nodiscard]] std::vector<AggregatedLevel> aggregate(const SideMap& side, std::size_t max_levels,
                                                     bool descending);
// The same, written into `out` (its previous contents are replaced). Reusing one `out` from
// tick to tick reuses its storage and that of its levels' exchange lists.
void aggregate(const SideMap& side, std::size_t max_levels, bool descending,
               std::vector<AggregatedLevel>& out);

// Sum of int64 sizes without overflow: clamps to the int64 range. Sizes come from the relay,
// so a sum of hostile values must not be undefined behaviour.
[[nodiscard]] inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
[[nodiscard]] inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace ladderline::book
