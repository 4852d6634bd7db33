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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

class L2Book;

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
  // The book applies each record with one probe of its side.
  friend class L2Book;

  [[nodiscard]] std::size_t home_of(std::int32_t position) const;
  // The slot holding `position`, or the free slot where it would go.
  [[nodiscard]] std::size_t probe(std::int32_t position) const;
  // Stores the row in slot `i`, which `probe(position)` gave and nothing has changed since.
  void store_at(std::size_t i, std::int32_t position, std::string_view exchange, double price,
                std::int64_t size);
  // Removes the row in slot `i`, which holds one.
  void erase_at(std::size_t i);
  void grow();

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> used_;  // parallel to slots_: 1 where a slot holds a row
  std::size_t size_ = 0;
  unsigned shift_ = 0;  // 32 − log2(slot count), for Fibonacci hashing
};

// Bounds on what a relay can make the book hold. A real relay sends a few hundred positions per
// side and, at one price, one entry per exchange or market maker quoting it: a few dozen. A
// hostile one could otherwise grow a side without end, and every tick would sort it and send
// each of its entries to the page.
//
// Positions one side keeps: as many as one snapshot side may carry, so a snapshot always fits
// a side that holds only its own positions, and a hundred times what a real book has.
inline constexpr std::size_t kMaxPositionsPerSide = 50'000;
// Entries one price level keeps: far beyond the few dozen of a real level, yet one price can
// never take a side's every position (the hostile book is one level of many thousands).
inline constexpr std::size_t kMaxEntriesPerLevel = 1'000;
// Exchange rows one aggregated level carries to the page: more than a real level ever has,
// and still a screenful. Beyond it the rest are summed into one "+N more" row.
inline constexpr std::size_t kMaxLevelRows = 50;

// What `L2Book::apply_update` did with one record.
enum class Applied : std::uint8_t {
  Yes,        // stored or removed as asked
  SideFull,   // a new position on a side that holds `kMaxPositionsPerSide`: not stored
  LevelFull,  // a row for a price whose level holds `kMaxEntriesPerLevel`: not stored there
};

// One row of the ladder: every entry of a side whose price has the same `price_key`.
struct AggregatedLevel {
  double price = 0.0;  // raw price of the first entry visited for this key
  std::int64_t total_size = 0;
  // (exchange, size) in visit order, at most `kMaxLevelRows` of them; a level with more entries
  // carries its first `kMaxLevelRows` and then one ("+N more", the other N sizes summed).
  std::vector<std::pair<std::string, std::int64_t>> exchanges;

  friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

class L2Book {
 public:
  explicit L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

  // Insert and Update with a non-zero size store the row (replacing any row at that position);
  // Delete, or a size of 0 with any operation, removes the position. Every call counts.
  //
  // Within the bounds above: a row for a new position is refused when its side is full or its
  // level (its price's `price_key`; non-finite prices belong to no level) is full. A row for a
  // position already held, at the same level, is always stored, and removing always works. A
  // row that would move a held position into a full level is refused, and the position is
  // removed: the relay has said the row no longer stands at its old price.
  Applied apply_update(const DepthUpdate& update);

  [[nodiscard]] const std::string& symbol() const { return symbol_; }
  [[nodiscard]] const SideMap& bids() const { return bids_; }
  [[nodiscard]] const SideMap& asks() const { return asks_; }
  [[nodiscard]] const SideMap& side(Side s) const { return s == Side::Bid ? bids_ : asks_; }
  [[nodiscard]] std::uint64_t update_count() const { return update_count_; }

  // Highest bid / lowest ask over every entry of the side (not only the levels that
  // `aggregate` keeps), raw prices; none when the side has no finite price. Read after every
  // record (the trade classification needs the inside at each one), so each side's best is
  // kept as records change: O(1) unless the record before removed or moved the row that held
  // it; then one scan of the side.
  [[nodiscard]] std::optional<double> best_bid() const;
  [[nodiscard]] std::optional<double> best_ask() const;

 private:
  // Entries per level of one side: price_key → count, only levels that have entries. An
  // open-addressing table like `SideMap`'s, so that the record path allocates nothing once it
  // has room; it starts with room for 32 levels and doubles when half full.
  //
  // A side of fewer than `kMaxEntriesPerLevel` positions cannot have a full level, so the
  // counts are kept only from when a side reaches that many (counted then in one pass) until
  // it falls below half of it: a real book never pays for them on its record path.
  class LevelCounts {
   public:
    [[nodiscard]] bool active() const { return active_; }
    // Counts every entry of `side` and keeps counting.
    void start(const SideMap& side);
    // Forgets every count and stops counting.
    void stop();
    // Counts one more entry at `key`; false, counting nothing, when it holds `limit` already.
    bool add(std::int64_t key, std::size_t limit);
    // Counts one entry less at `key`, which must hold one.
    void remove(std::int64_t key);

   private:
    std::unordered_map<std::int64_t, std::uint32_t> counts_;
    bool active_ = false;
  };

  // Removes the row in `slot` of `side` (`levels` its counts).
  static void remove_at(SideMap& side, LevelCounts& levels, std::size_t slot);

  // A side's best price as of the last record, unless `stale`: a record that betters it
  // replaces it, and one that takes away a row priced at it leaves it to a scan on the next
  // read (another row may hold the same price, or none).
  struct Best {
    std::optional<double> price;
    bool stale = false;
  };
  // A row of `side` priced `left` went away or moved, and one priced `joined` came (none: no
  // such row).
  void note_prices(Side side, std::optional<double> left, std::optional<double> joined);
  [[nodiscard]] std::optional<double> best_of(Side side) const;

  std::string symbol_;
  SideMap bids_;
  SideMap asks_;
  LevelCounts bid_levels_;
  LevelCounts ask_levels_;
  std::uint64_t update_count_ = 0;
  mutable Best best_[2];  // by Side; a read may refresh it
};

// Keeps the log of refused records to a few lines however long a flood lasts: the first refusal
// of a burst is logged in full at once, and after it only counts, when the burst is over (no
// refusal for `kQuietGap`) and, while it lasts, at most once per `kSummaryEvery`. Takes the time
// from its caller; not synchronised.
class RefusalBursts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuietGap = std::chrono::seconds(2);
  static constexpr Clock::duration kSummaryEvery = std::chrono::seconds(30);

  struct Summary {
    std::uint64_t refused = 0;  // refusals since the last line
    bool ended = false;         // the burst is over; the next refusal starts another

    friend bool operator==(const Summary&, const Summary&) = default;
  };

  // Counts one refusal at `now`; true when it starts a burst and is to be logged in full.
  bool refused(Clock::time_point now);
  // The count to log at `now`, when one is due; call it now and then (every tick). Without a
  // clock (`now` none, e.g. when the feed ends) the burst ends and any count is due.
  std::optional<Summary> due(std::optional<Clock::time_point> now);

 private:
  bool in_burst_ = false;
  std::uint64_t unlogged_ = 0;
  Clock::time_point last_refusal_;
  Clock::time_point last_line_;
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
