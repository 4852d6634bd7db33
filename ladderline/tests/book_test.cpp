/*
 * Checks an order book that stores rows by side and position, and the views computed from it:
 * price levels, best prices and refusal logging. Records enter through L2Book::apply_update(),
 * which changes a SideMap, keeps per-level counts and the best price in step, and says whether the
 * row was accepted. aggregate() then reads a side and merges rows whose prices share a
 * price_key(). Table tests pin single rules, and seeded random tests run the same operations on a
 * simple reference and compare after each step. RefusalBursts is tested apart from the book, on
 * times passed in by hand.
 */
#include "ladderline/book.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "ladderline/l2_types.hpp"

namespace ladderline::book {
namespace {

// Lets one test body cover both sides; the random test also picks from it by index.
constexpr Side kSides[] = {Side::Bid, Side::Ask};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const char* name(Side side) {
  return side == Side::Bid ? "bid" : "ask";
}
// Bids are best when highest and asks when lowest, so this is the sort direction handed to
// aggregate() to get the best level first.
bool descending(Side side) {
  return side == Side::Bid;
}

// Takes the side before the position, while DepthUpdate holds the position first. The defaults
// give an insert from one fixed exchange, so a test spells out just what matters to it.
DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size,
                std::string exchange = "NSDQ", Operation op = Operation::Insert) {
  return {position, side, op, price, size, std::move(exchange)};
}

// `prefix` followed by `n`, built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on
// "X" + std::to_string(n).
std::string numbered(std::string prefix, std::size_t n) {
  return prefix.append(std::to_string(n));
}

// Copies a side into an ordered map, so that comparisons depend on the rows held and not on the
// order in which the hash map visits them.
std::map<std::int32_t, BookEntry> contents(const SideMap& side) {
  std::map<std::int32_t, BookEntry> out;
  for (const auto& [position, entry] : side) out.emplace(position, entry);
  return out;
}

// The map against std::map under a random mix that includes positions colliding in the hash,
// the int32 extremes, and enough distinct positions to force growth; erasures exercise the
// backward shift on long probe runs.
TEST(SideMap, MatchesReferenceMapUnderRandomOperations) {
  // A fixed seed makes a failure repeat at the same step.
  std::mt19937 rng(12345);
  std::vector<std::int32_t> pool;
  for (std::int32_t p = -5; p < 60; ++p) pool.push_back(p);
  for (std::int32_t k = 1; k < 40; ++k) pool.push_back(k << 25);  // same top bits: one home slot
  for (std::int32_t k = 0; k < 200; ++k) pool.push_back(1000 + 7 * k);
  pool.push_back(std::numeric_limits<std::int32_t>::min());
  pool.push_back(std::numeric_limits<std::int32_t>::max());

  SideMap map;
  std::map<std::int32_t, BookEntry> reference;
  for (int step = 0; step < 20000; ++step) {
    // The pool has 306 distinct positions and the run 20000 steps, so each position is stored,
    // overwritten and erased many times over.
    const std::int32_t position = pool[rng() % pool.size()];
    // About one step in three erases, often at an absent position, where both maps must report
    // that nothing was removed.
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.erase(position), reference.erase(position) == 1) << "step " << step;
    } else {
      // Price and size are unique to the step, so a value left over from an earlier write to the
      // same position shows up as a mismatch.
      BookEntry entry{numbered("X", step % 97), 10.0 + step, step + 1};
      map.insert_or_assign(position, entry.exchange, entry.price, entry.size);
      reference[position] = entry;
    }
    // The size and the touched position are checked at each step; the whole contents, which cost
    // far more to copy, once in 500 steps and at the end. The full comparison is what catches an
    // erase that displaces or loses a neighbouring row.
    ASSERT_EQ(map.size(), reference.size()) << "step " << step;
    const BookEntry* found = map.find(position);
    const auto it = reference.find(position);
    ASSERT_EQ(found != nullptr, it != reference.end()) << "step " << step;
    if (found != nullptr) {
      ASSERT_EQ(*found, it->second) << "step " << step;
    }
    if (step % 500 == 0) {
      ASSERT_EQ(contents(map), reference) << "step " << step;
    }
  }
  EXPECT_EQ(contents(map), reference);
}

// One record applied to a small book. The table is written for the bid side, and the test
// overwrites the side of each record so that every case runs on both.
struct ApplyCase {
  const char* what;
  std::vector<DepthUpdate> before;  // sides are set from the Side column
  DepthUpdate update;
  std::map<std::int32_t, BookEntry> after;
};

TEST(L2Book, ApplyUpdateStoresOrRemovesAndAlwaysCounts) {
  const ApplyCase cases[] = {
      {"insert stores", {}, row(Side::Bid, 3, 10.0, 100), {{3, {"NSDQ", 10.0, 100}}}},
      {"update of an absent position inserts",
       {},
       row(Side::Bid, 3, 10.0, 100, "ARCA", Operation::Update),
       {{3, {"ARCA", 10.0, 100}}}},
      {"insert at an occupied position overwrites",
       {row(Side::Bid, 3, 10.0, 100)},
       row(Side::Bid, 3, 10.5, 7, ""),
       {{3, {"", 10.5, 7}}}},
      {"zero-size insert removes", {row(Side::Bid, 3, 10.0, 100)}, row(Side::Bid, 3, 10.0, 0), {}},
      {"zero-size insert of an absent position changes nothing",
       {row(Side::Bid, 1, 9.0, 5)},
       row(Side::Bid, 3, 10.0, 0),
       {{1, {"NSDQ", 9.0, 5}}}},
      {"zero-size update removes",
       {row(Side::Bid, 3, 10.0, 100)},
       row(Side::Bid, 3, 10.0, 0, "NSDQ", Operation::Update),
       {}},
      {"delete removes whatever its price and size",
       {row(Side::Bid, 3, 10.0, 100), row(Side::Bid, 4, 11.0, 1)},
       row(Side::Bid, 3, 99.0, 55, "X", Operation::Delete),
       {{4, {"NSDQ", 11.0, 1}}}},
      {"delete of an absent position changes nothing",
       {row(Side::Bid, 4, 11.0, 1)},
       row(Side::Bid, 3, 0.0, 0, "", Operation::Delete),
       {{4, {"NSDQ", 11.0, 1}}}},
  };
  for (const Side side : kSides) {
    for (const ApplyCase& c : cases) {
      SCOPED_TRACE(std::string(name(side)) + ": " + c.what);
      const Side other = side == Side::Bid ? Side::Ask : Side::Bid;
      L2Book book("AAPL");
      // A row at position 3 of the opposite side, the position most cases touch. It must come
      // through unchanged, which shows that the two sides do not share positions.
      book.apply_update(row(other, 3, 50.0, 9));  // same position on the other side
      for (DepthUpdate u : c.before) {
        u.side = side;
        book.apply_update(u);
      }
      const std::uint64_t count = book.update_count();
      DepthUpdate u = c.update;
      u.side = side;
      // Yes means that the record was not refused, not that it changed something: deleting an
      // absent position also gives Yes and also raises the count.
      EXPECT_EQ(book.apply_update(u), Applied::Yes);
      EXPECT_EQ(book.update_count(), count + 1);
      EXPECT_EQ(contents(book.side(side)), c.after);
      EXPECT_EQ(contents(book.side(other)),
                (std::map<std::int32_t, BookEntry>{{3, {"NSDQ", 50.0, 9}}}));
    }
  }
}

TEST(L2Book, NewBookIsEmpty) {
  const L2Book book("MSFT");
  EXPECT_EQ(book.symbol(), "MSFT");
  EXPECT_TRUE(book.bids().empty());
  EXPECT_TRUE(book.asks().empty());
  EXPECT_EQ(book.update_count(), 0u);
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);
  EXPECT_TRUE(aggregate(book.bids(), 10, true).empty());
}

// The key is the price in units of 0.0001, rounded to a whole number: 10.00004 gives 100000.4 and
// so 100000, while 10.00005 gives 100000.5 and so 100001. 9.2e14 becomes 9.2e18, which still fits
// in 64 bits; 1e300 does not and is clamped to the maximum. NaN has no order to clamp by and maps
// to 0.
TEST(PriceKey, RoundsHalfAwayFromZeroAndSaturates) {
  const struct {
    double price;
    std::int64_t key;
  } cases[] = {
      {10.00001, 100000}, {10.00004, 100000}, {10.00005, 100001}, {-10.00005, -100001},
      {0.00005, 1},       {-0.00005, -1},     {-0.0, 0},          {9.2e14, 9200000000000000000},
      {1e300, kMax},      {-1e300, kMin},     {kInf, kMax},       {-kInf, kMin},
      {kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(price_key(c.price), c.key);
  }
}

// Shared helpers for the aggregate() tests: one builds a book from a list of prices, the other
// reduces levels to their prices.
class Aggregate : public ::testing::Test {
 protected:
  // Loads `prices` on one side, positions 0.., one exchange per entry.
  static L2Book with(Side side, std::vector<double> prices, std::int64_t size = 100) {
    L2Book book("AAPL");
    for (std::size_t i = 0; i < prices.size(); ++i) {
      // Sizes rise by one with the index and the exchange carries the index, so a merged level
      // shows which rows went into it: indexes 0 and 2 give 100 + 102 = 202.
      book.apply_update(row(side, static_cast<std::int32_t>(i), prices[i],
                            size + static_cast<std::int64_t>(i), numbered("EX", i)));
    }
    return book;
  }
  static std::vector<double> level_prices(const std::vector<AggregatedLevel>& levels) {
    std::vector<double> out;
    for (const auto& l : levels) out.push_back(l.price);
    return out;
  }
};

TEST_F(Aggregate, MergesByPriceKeyInVisitOrder) {
  for (const Side side : kSides) {
    SCOPED_TRACE(name(side));
    // 10.00001 and 10.00004 share a key; 10.00005 rounds up to the next one.
    const L2Book book = with(side, {10.00001, 10.00005, 10.00004});
    const auto levels = aggregate(book.side(side), 10, descending(side));
    ASSERT_EQ(levels.size(), 2u);
    // The lone row has the higher key, 100001 against 100000, so it comes first when descending
    // and second when ascending.
    const AggregatedLevel& merged = descending(side) ? levels[1] : levels[0];
    const AggregatedLevel& single = descending(side) ? levels[0] : levels[1];

    // The map's order decides which of the pair comes first; the level follows it.
    std::vector<std::pair<std::string, std::int64_t>> visit_order;
    for (const auto& [position, entry] : book.side(side)) {
      if (entry.price != 10.00005) visit_order.emplace_back(entry.exchange, entry.size);
    }
    // A level takes the raw price of the first row visited, not a rounded price, so the expected
    // value hangs on the map's order.
    EXPECT_EQ(merged.price, visit_order.front().first == "EX0" ? 10.00001 : 10.00004);
    EXPECT_EQ(merged.total_size, 100 + 102);
    EXPECT_EQ(merged.exchanges, visit_order);
    EXPECT_EQ(single, (AggregatedLevel{10.00005, 101, {{"EX1", 101}}}));
  }
}

TEST_F(Aggregate, SamePriceFromTwoExchangesIsOneLevel) {
  for (const Side side : kSides) {
    SCOPED_TRACE(name(side));
    L2Book book("AAPL");
    book.apply_update(row(side, 0, 10.0, 300, "NSDQ"));
    book.apply_update(row(side, 1, 10.0, 200, "ARCA"));
    const auto levels = aggregate(book.side(side), 10, descending(side));
    // The rows differ in position and exchange, but levels are formed by price alone: 300 + 200 =
    // 500, with one exchange row for each.
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].price, 10.0);
    EXPECT_EQ(levels[0].total_size, 500);
    EXPECT_EQ(levels[0].exchanges.size(), 2u);
  }
}

TEST_F(Aggregate, CutsToTheBestLevelsInSideOrder) {
  std::vector<double> prices;
  // 7 and 30 have no common factor, so (i * 7) % 30 takes each value from 0 to 29 once. The result
  // is 30 distinct prices from 10.00 to 10.29, out of order by position.
  for (int i = 0; i < 30; ++i) prices.push_back(10.0 + 0.01 * ((i * 7) % 30));  // shuffled
  const struct {
    Side side;
    std::size_t max;
    std::vector<double> expected;
  } cases[] = {
      {Side::Bid, 3, {10.29, 10.28, 10.27}},
      {Side::Ask, 3, {10.0, 10.01, 10.02}},
      {Side::Bid, 0, {}},
      {Side::Ask, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.side)) + " max " + std::to_string(c.max));
    const L2Book book = with(c.side, prices);
    const auto levels = aggregate(book.side(c.side), c.max, descending(c.side));
    const auto got = level_prices(levels);
    ASSERT_EQ(got.size(), c.expected.size());
    // Compared with a tolerance because 10.0 + 0.01 * k need not be the same double as the
    // literal.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9);
  }
  for (const Side side : kSides) {
    SCOPED_TRACE(name(side));
    // The temporary book lives until the end of this full expression, and the levels own their
    // exchange names, so the result stays valid after the book is gone.
    const auto levels = aggregate(with(side, prices).side(side), 10, descending(side));
    const auto got = level_prices(levels);
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t i = 1; i < got.size(); ++i) {
      EXPECT_TRUE(descending(side) ? got[i - 1] > got[i] : got[i - 1] < got[i]) << i;
    }
    EXPECT_NEAR(got.front(), descending(side) ? 10.29 : 10.0, 1e-9);
    EXPECT_NEAR(got.back(), descending(side) ? 10.20 : 10.09, 1e-9);
  }
}

TEST_F(Aggregate, ReusedOutputEqualsAFreshResult) {
  // Two rows at 10.0 make one level with two exchanges. The two removals below leave three levels,
  // and the one at 10.0 with a single exchange, so both the outer vector and an inner one have to
  // shrink.
  L2Book book = with(Side::Bid, {10.0, 10.0, 10.01, 10.02, 10.03});
  std::vector<AggregatedLevel> out;
  aggregate(book.bids(), 10, true, out);  // four levels, one with two exchanges
  book.apply_update(row(Side::Bid, 0, 0.0, 0, "", Operation::Delete));
  book.apply_update(row(Side::Bid, 4, 10.03, 0));
  // Each round asks for fewer levels than the last while the vector still holds the longer result,
  // so a level or exchange row left behind would make it differ from a fresh one.
  for (const std::size_t max : {std::size_t{10}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(max);
    aggregate(book.bids(), max, true, out);
    EXPECT_EQ(out, aggregate(book.bids(), max, true));
  }
}

TEST(BestPrices, LookAtEveryEntryWithRawPrices) {
  L2Book book("AAPL");
  // Ten bids; the best one is merged into a level priced by another entry, and cut away too.
  for (int i = 0; i < 10; ++i) book.apply_update(row(Side::Bid, i, 9.0 + 0.01 * i, 10));
  // Both prices have key 100000 and aggregate into one level, whose price is that of whichever row
  // is visited first. The best bid must be the higher raw price, 10.00004, whatever that order is.
  book.apply_update(row(Side::Bid, 20, 10.00001, 10));
  book.apply_update(row(Side::Bid, 21, 10.00004, 10));
  // A crossed book is reported as it is.
  book.apply_update(row(Side::Ask, 0, 10.0, 5));
  book.apply_update(row(Side::Ask, 1, 9.5, 5));
  EXPECT_EQ(book.best_bid(), 10.00004);
  EXPECT_EQ(book.best_ask(), 9.5);
  // Asking for no levels gives none, and the best bid read afterwards is the same: it does not
  // come from the aggregated view.
  EXPECT_TRUE(aggregate(book.bids(), 0, true).empty());
  EXPECT_EQ(book.best_bid(), 10.00004);
}

// The best prices are kept as records change rather than scanned for: after every record they
// must equal a scan of the whole side, whichever way the row holding them went (deleted, moved
// worse, moved better, zero size, turned non-finite, refused into a full level).
TEST(BestPrices, EqualAScanOfTheSideAfterEveryRecord) {
  // The slow reference: walks the whole side and ignores non-finite prices, so a side with nothing
  // but such rows has no best price.
  const auto scanned = [](const SideMap& side, bool highest) {
    std::optional<double> best;
    for (const auto& [position, entry] : side) {
      if (std::isfinite(entry.price) &&
          (!best || (highest ? entry.price > *best : entry.price < *best)))
        best = entry.price;
    }
    return best;
  };
  std::mt19937 rng(7);
  L2Book book("AAPL");
  for (int step = 0; step < 20000; ++step) {
    const Side side = kSides[rng() % 2];
    // Twelve positions and eight prices per side keep ties common and hit the row holding the best
    // price often, which is when the kept value has to be worked out again.
    const auto position = static_cast<std::int32_t>(rng() % 12);
    double price = 10.0 + 0.01 * static_cast<double>(rng() % 8);
    if (rng() % 50 == 0) price = rng() % 2 == 0 ? kNaN : kInf;
    const std::int64_t size = rng() % 8 == 0 ? 0 : 100;
    const Operation op = rng() % 5 == 0 ? Operation::Delete : Operation::Update;
    book.apply_update(row(side, position, price, size, "X", op));
    // Reads are skipped now and then: a stale best must survive more records unread.
    if (rng() % 3 == 0) continue;
    ASSERT_EQ(book.best_bid(), scanned(book.bids(), true)) << "step " << step;
    ASSERT_EQ(book.best_ask(), scanned(book.asks(), false)) << "step " << step;
  }
  // A refusal into a full level removes the row it would have moved: here the best ask.
  L2Book full("AAPL");
  // Fills one level to its bound at 10.0. Position 5000 then stands alone at 9.5 as the best ask,
  // and its move to 10.0 is refused. The row is dropped rather than kept at its old price, so the
  // best ask must go back to 10.0.
  for (std::size_t i = 0; i < kMaxEntriesPerLevel; ++i) {
    full.apply_update(row(Side::Ask, static_cast<std::int32_t>(i), 10.0, 1));
  }
  full.apply_update(row(Side::Ask, 5000, 9.5, 1));
  ASSERT_EQ(full.best_ask(), 9.5);
  ASSERT_EQ(full.apply_update(row(Side::Ask, 5000, 10.0, 1)), Applied::LevelFull);
  EXPECT_EQ(full.best_ask(), 10.0);
}

// Non-finite prices are stored but invisible to aggregation and best prices; a NaN does not join
// the key-0 level and an infinity does not join the saturated level of a huge finite price.
TEST(NonFinitePrices, AreSkippedByAggregateAndBestPrices) {
  for (const Side side : kSides) {
    SCOPED_TRACE(name(side));
    L2Book book("AAPL");
    // Sizes are distinct powers of two, so a total tells exactly which rows were summed: a NaN
    // that joined the key-0 level would turn 8 into 9.
    book.apply_update(row(side, 0, kNaN, 1, "NAN"));
    book.apply_update(row(side, 1, kInf, 2, "INF"));
    book.apply_update(row(side, 2, -kInf, 4, "NINF"));
    book.apply_update(row(side, 3, 0.0, 8, "ZERO"));
    book.apply_update(row(side, 4, 1e300, 16, "HUGE"));
    book.apply_update(row(side, 5, -1e300, 32, "TINY"));
    EXPECT_EQ(book.side(side).size(), 6u);
    EXPECT_EQ(book.update_count(), 6u);

    const std::vector<AggregatedLevel> ascending = {
        {-1e300, 32, {{"TINY", 32}}}, {0.0, 8, {{"ZERO", 8}}}, {1e300, 16, {{"HUGE", 16}}}};
    auto levels = aggregate(book.side(side), 10, descending(side));
    // Bid levels come highest first; turning them round lets one expected list serve both sides.
    if (descending(side)) std::reverse(levels.begin(), levels.end());
    EXPECT_EQ(levels, ascending);
    // The infinities are stored but passed over, so the best bid is the largest finite price and
    // the best ask the smallest.
    EXPECT_EQ(side == Side::Bid ? book.best_bid() : book.best_ask(),
              side == Side::Bid ? 1e300 : -1e300);

    // Replacing the NaN with a finite price makes the row count again.
    book.apply_update(row(side, 0, 0.00001, 64, "NAN"));
    levels = aggregate(book.side(side), 10, descending(side));
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[1].total_size, 8 + 64);
  }
  L2Book only_nan("AAPL");
  only_nan.apply_update(row(Side::Bid, 0, kNaN, 1));
  EXPECT_EQ(only_nan.best_bid(), std::nullopt);
  EXPECT_TRUE(aggregate(only_nan.bids(), 10, true).empty());
}

TEST(SaturatingArithmetic, ClampsInsteadOfOverflowing) {
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(5, -7), -2);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  // The true result, 2^63, is one more than the largest 64-bit value, so negating the second
  // operand and adding would itself overflow.
  EXPECT_EQ(saturating_sub(0, kMin), kMax);
  L2Book book("AAPL");
  // Two rows of the largest size at one price: the level total has to stop at the maximum instead
  // of wrapping to a negative number.
  book.apply_update(row(Side::Bid, 0, 10.0, kMax));
  book.apply_update(row(Side::Bid, 1, 10.0, kMax));
  EXPECT_EQ(aggregate(book.bids(), 1, true).at(0).total_size, kMax);
}

// A snapshot side at its own bound fills a side exactly; past that only new positions are
// refused, and whatever is held can still change or go.
TEST(BookBounds, AFullSideRefusesOnlyNewPositions) {
  // Ties the two limits together at compile time: if a snapshot could carry more rows than a side
  // holds, replaying a full one would be refused part of the way through.
  static_assert(kMaxPositionsPerSide == l2_types::kMaxSnapshotRows);
  for (const Side side : kSides) {
    SCOPED_TRACE(name(side));
    L2Book book("AAPL");
    const auto n = static_cast<std::int32_t>(l2_types::kMaxSnapshotRows);
    std::size_t refused = 0;
    for (std::int32_t p = 0; p < n; ++p) {  // ten rows a price, as a replayed snapshot
      // Grouping ten rows to a price keeps each level far from its own bound, so a refusal here
      // could not be blamed on a crowded level.
      if (book.apply_update(row(side, p, 10.0 + 0.01 * (p / 10), 100)) != Applied::Yes) {
        ++refused;
      }
    }
    ASSERT_EQ(refused, 0u);
    ASSERT_EQ(book.side(side).size(), kMaxPositionsPerSide);

    const auto before = contents(book.side(side));
    EXPECT_EQ(book.apply_update(row(side, n, 10.0, 5)), Applied::SideFull);
    // An Update to a position that is not held would add a row, so it is refused like an Insert.
    EXPECT_EQ(book.apply_update(row(side, -1, 7.0, 5, "", Operation::Update)), Applied::SideFull);
    EXPECT_EQ(contents(book.side(side)), before);
    EXPECT_EQ(book.update_count(), static_cast<std::uint64_t>(n) + 2);  // refused ones count
    // The other side is not affected.
    EXPECT_EQ(book.apply_update(row(side == Side::Bid ? Side::Ask : Side::Bid, n, 10.0, 5)),
              Applied::Yes);

    // With the side still full, a held position may change its price, size and exchange, because
    // the number of rows stays the same.
    EXPECT_EQ(book.apply_update(row(side, 7, 55.5, 9, "ARCA", Operation::Update)), Applied::Yes);
    EXPECT_EQ(*book.side(side).find(7), (BookEntry{"ARCA", 55.5, 9}));
    EXPECT_EQ(book.apply_update(row(side, 8, 0.0, 0, "", Operation::Delete)), Applied::Yes);
    EXPECT_EQ(book.apply_update(row(side, n, 10.0, 5)), Applied::Yes);  // took the freed place
    EXPECT_EQ(book.side(side).size(), kMaxPositionsPerSide);
  }
}

// One level of the bid side is full (positions 0.. at 10.0); position 5000 stands at 11.0.
TEST(BookBounds, AFullLevelRefusesRowsThatWouldJoinIt) {
  // Serves as the number of rows in the level and, since positions count from 0, as the first
  // position not yet used.
  const auto full = static_cast<std::int32_t>(kMaxEntriesPerLevel);
  // Each case lists records to apply in order, the answer expected for each, and the rows that end
  // up different. The NaN case ends by moving position 3 back to the full level: that is refused
  // and the row dropped, so no NaN is left to compare, which would fail even against itself.
  const struct {
    const char* what;
    std::vector<DepthUpdate> steps;
    std::vector<Applied> applied;
    // Positions whose rows differ from the starting book afterwards (none: removed).
    std::map<std::int32_t, std::optional<BookEntry>> changed;
  } cases[] = {
      {"a new position at that price", {row(Side::Bid, full, 10.0, 5)}, {Applied::LevelFull}, {}},
      {"a new position at a price of the same key",
       {row(Side::Bid, full, 10.00004, 5)},
       {Applied::LevelFull},
       {}},
      {"a held row of the level changing size and exchange",
       {row(Side::Bid, 3, 10.0, 7, "ARCA", Operation::Update)},
       {Applied::Yes},
       {{3, BookEntry{"ARCA", 10.0, 7}}}},
      {"a held row moving within its level",
       {row(Side::Bid, 3, 10.00004, 7)},
       {Applied::Yes},
       {{3, BookEntry{"NSDQ", 10.00004, 7}}}},
      {"a held row of another level moving in: refused, and gone from its old price",
       {row(Side::Bid, 5000, 10.0, 7)},
       {Applied::LevelFull},
       {{5000, std::nullopt}}},
      {"a delete makes room",
       {row(Side::Bid, 3, 0.0, 0, "", Operation::Delete), row(Side::Bid, full, 10.0, 5)},
       {Applied::Yes, Applied::Yes},
       {{3, std::nullopt}, {full, BookEntry{"NSDQ", 10.0, 5}}}},
      {"a size of 0 makes room",
       {row(Side::Bid, 3, 10.0, 0, "", Operation::Update), row(Side::Bid, full, 10.0, 5)},
       {Applied::Yes, Applied::Yes},
       {{3, std::nullopt}, {full, BookEntry{"NSDQ", 10.0, 5}}}},
      {"a row moving out makes room",
       {row(Side::Bid, 3, 12.0, 1), row(Side::Bid, full, 10.0, 5)},
       {Applied::Yes, Applied::Yes},
       {{3, BookEntry{"NSDQ", 12.0, 1}}, {full, BookEntry{"NSDQ", 10.0, 5}}}},
      {"a row turning NaN makes room; non-finite prices join no level",
       {row(Side::Bid, 3, kNaN, 1), row(Side::Bid, full, 10.0, 5), row(Side::Bid, 3, 10.0, 1)},
       {Applied::Yes, Applied::Yes, Applied::LevelFull},
       {{3, std::nullopt}, {full, BookEntry{"NSDQ", 10.0, 5}}}},
      {"the same price on the other side", {row(Side::Ask, full, 10.0, 5)}, {Applied::Yes}, {}},
  };
  L2Book start("AAPL");
  for (std::int32_t p = 0; p < full; ++p) {
    ASSERT_EQ(start.apply_update(row(Side::Bid, p, 10.0, 100)), Applied::Yes);
  }
  ASSERT_EQ(start.apply_update(row(Side::Bid, 5000, 11.0, 100)), Applied::Yes);
  // Confirms that the level is at its bound before any case runs. The refused position was not
  // held, so the starting rows are unchanged.
  ASSERT_EQ(start.apply_update(row(Side::Bid, full, 10.0, 100)), Applied::LevelFull);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on its own copy, so rows moved or removed by one do not reach the next.
    L2Book book = start;
    std::vector<Applied> applied;
    for (const DepthUpdate& u : c.steps) applied.push_back(book.apply_update(u));
    EXPECT_EQ(applied, c.applied);
    // Expected rows are the starting ones with the listed changes laid over them, so any other row
    // that moved also fails the comparison. Just the bid side is compared, so the case that adds
    // an ask lists no change.
    auto expected = contents(start.bids());
    for (const auto& [position, entry] : c.changed) {
      if (entry) {
        expected[position] = *entry;
      } else {
        expected.erase(position);
      }
    }
    EXPECT_EQ(contents(book.bids()), expected);
  }
}

// The level counts against a plain model of the rules under a random mix: one level crowded to
// its bound (by four raw prices of one key), hundreds of others that come and go (growing the
// count table and emptying levels), moves, deletes, sizes of 0 and a non-finite price. Now and
// then the side is thinned to a few hundred rows, so counting stops and starts over.
TEST(BookBounds, LevelCountsFollowTheBookUnderRandomOperations) {
  std::mt19937 rng(2024);
  L2Book book("AAPL");
  std::map<std::int32_t, BookEntry> model;
  // Rows per price key, for finite prices alone. A level is erased when its count reaches 0, so an
  // absent key means an empty level.
  std::map<std::int64_t, std::size_t> per_level;
  // Non-finite prices share one stand-alone value that the finite prices used here do not reach,
  // so a row going from infinity to infinity does not count as a move.
  const auto level = [](double price) { return std::isfinite(price) ? price_key(price) : kMin; };
  // Takes a row out of its level's count. It needs the old price, so it has to run before the
  // model's row is overwritten or erased.
  const auto leave = [&](double price) {
    if (std::isfinite(price) && --per_level[level(price)] == 0) per_level.erase(level(price));
  };
  std::set<Applied> seen;
  for (int step = 0; step < 40000; ++step) {
    if (step % 10000 == 9999) {
      // Deletes every position from 200 up in both book and model, leaving at most 200 rows. This
      // happens on four steps of the run, so the level counts must be right again each time the
      // side refills.
      for (auto it = model.lower_bound(200); it != model.end(); it = model.erase(it)) {
        leave(it->second.price);
        ASSERT_EQ(book.apply_update(row(Side::Ask, it->first, 0.0, 0, "", Operation::Delete)),
                  Applied::Yes);
      }
      ASSERT_LT(book.asks().size(), kMaxEntriesPerLevel / 2);
    }
    const auto position = static_cast<std::int32_t>(rng() % 2600);
    const unsigned roll = rng() % 100;
    // The four prices from 10.00000 to 10.00003 all round to key 100000, so about 70 of 100
    // records aim at one level. The rest spread over 400 levels from 20.00 to 23.99.
    double price = roll < 70 ? 10.0 + 0.00001 * (roll % 4) : 20.0 + 0.01 * (rng() % 400);
    if (rng() % 200 == 0) price = kInf;  // NaN would never compare equal below
    const std::int64_t size = rng() % 10 == 0 ? 0 : 1 + rng() % 50;
    const Operation op = rng() % 6 == 0 ? Operation::Delete : Operation::Update;
    const DepthUpdate u = row(Side::Ask, position, price, size, "X", op);

    // The expected answer is worked out from the model before the book sees the record, and the
    // model is brought up to date at the same time.
    Applied want = Applied::Yes;
    const auto held = model.find(position);
    if (op == Operation::Delete || size == 0) {
      if (held != model.end()) {
        leave(held->second.price);
        model.erase(held);
      }
    } else {
      // A row that stays in its level takes no new place there, so a full level accepts it; a new
      // row or one from another level needs room.
      const bool moves = held == model.end() || level(held->second.price) != level(price);
      const auto at = per_level.find(level(price));
      const bool full = at != per_level.end() && at->second >= kMaxEntriesPerLevel;
      if (moves && std::isfinite(price) && full) {
        want = Applied::LevelFull;
        // A refused move still removes the held row: its old price is no longer true, and its new
        // one was not accepted.
        if (held != model.end()) {
          leave(held->second.price);
          model.erase(held);
        }
      } else {
        // The old level gives up the row before the new one counts it, so a change within one
        // level leaves that count as it was.
        if (held != model.end()) leave(held->second.price);
        if (std::isfinite(price)) ++per_level[level(price)];
        model[position] = {"X", price, size};
      }
    }
    seen.insert(want);
    ASSERT_EQ(book.apply_update(u), want) << "step " << step;
    if (step % 1000 == 0) {
      ASSERT_EQ(contents(book.asks()), model) << "step " << step;
    }
  }
  EXPECT_EQ(contents(book.asks()), model);
  // Guards the test itself: a mix that stopped filling the level would otherwise pass without ever
  // exercising a refusal. It also shows that the side's own bound did not come into play.
  EXPECT_EQ(seen, (std::set<Applied>{Applied::Yes, Applied::LevelFull}));
}

TEST_F(Aggregate, ALevelCarriesAtMostItsRowsAndSumsTheRest) {
  // Up to kMaxLevelRows entries each get their own row; beyond that one extra row stands for all
  // the others. The extra row appears even when it covers a single entry, as in the third case.
  const struct {
    std::size_t entries;
    std::size_t rows;  // exchange rows of the level
  } cases[] = {{1, 1},
               {kMaxLevelRows, kMaxLevelRows},
               {kMaxLevelRows + 1, kMaxLevelRows + 1},
               {kMaxEntriesPerLevel, kMaxLevelRows + 1}};
  for (const Side side : kSides) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name(side)) + " " + std::to_string(c.entries));
      // The crowded level and one plain level beside it, on the far side of the ladder.
      std::vector<double> prices(c.entries, 10.0);
      // A worse price than 10.0 on either side, so the crowded level is always the first one
      // returned.
      prices.push_back(descending(side) ? 9.0 : 11.0);
      const L2Book book = with(side, prices);
      std::vector<std::pair<std::string, std::int64_t>> visit_order;
      std::int64_t total = 0;
      // Rows are listed in the order the map visits them, so the expected rows and the remainder
      // have to be collected in that same order.
      for (const auto& [position, entry] : book.side(side)) {
        if (entry.price != 10.0) continue;
        visit_order.emplace_back(entry.exchange, entry.size);
        total += entry.size;
      }
      const auto levels = aggregate(book.side(side), 10, descending(side));
      ASSERT_EQ(levels.size(), 2u);
      const AggregatedLevel& crowded = levels[0];
      EXPECT_EQ(crowded.total_size, total);
      ASSERT_EQ(crowded.exchanges.size(), c.rows);
      // The first rows are kept as they are, in visit order. The last row is named after how many
      // were folded into it and carries the sum of their sizes, so the rows still add up to the
      // level's total.
      const std::size_t kept = std::min(c.entries, kMaxLevelRows);
      EXPECT_TRUE(std::equal(crowded.exchanges.begin(), crowded.exchanges.begin() + kept,
                             visit_order.begin()));
      if (c.rows > kept) {
        std::int64_t rest = 0;
        for (std::size_t i = kept; i < visit_order.size(); ++i) rest += visit_order[i].second;
        EXPECT_EQ(crowded.exchanges.back(),
                  std::make_pair(numbered("+", c.entries - kept).append(" more"), rest));
      }
      EXPECT_EQ(levels[1].exchanges.size(), 1u);
    }
  }
  // The summed row saturates like the total.
  L2Book huge("AAPL");
  // Two rows more than a level lists, each of the largest size, so the folded row has to add two
  // maximum values and clamp as well.
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(kMaxLevelRows) + 2; ++p) {
    huge.apply_update(row(Side::Bid, p, 10.0, kMax));
  }
  const auto level = aggregate(huge.bids(), 1, true).at(0);
  EXPECT_EQ(level.total_size, kMax);
  EXPECT_EQ(level.exchanges.back(), std::make_pair(std::string("+2 more"), kMax));
}

// Timelines of refusals and ticks, at explicit times: which refusal is logged in full and which
// counts are due.
TEST(RefusalBursts, LogTheFirstInFullThenCountsPerBurst) {
  using namespace std::chrono_literals;
  using Clock = RefusalBursts::Clock;
  using Summary = RefusalBursts::Summary;
  // Time is passed in and not read from a clock, so gaps of seconds or an hour cost the test
  // nothing.
  const Clock::time_point t0{};

  {
    SCOPED_TRACE("a short burst: its first refusal, then one count when it is quiet");
    RefusalBursts bursts;
    EXPECT_TRUE(bursts.refused(t0));
    // False tells the caller not to log this one in full; it is counted for a later summary
    // instead.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(bursts.refused(t0 + i * 1ms));
    EXPECT_EQ(bursts.due(t0 + 100ms), std::nullopt);
    // The quiet gap runs from the last refusal, at 3 ms, and not from the first. One millisecond
    // short gives nothing, and exactly the gap ends the burst. The summary says 3 because the
    // first of the four refusals already had its own line.
    EXPECT_EQ(bursts.due(t0 + 3ms + RefusalBursts::kQuietGap - 1ms), std::nullopt);
    EXPECT_EQ(bursts.due(t0 + 3ms + RefusalBursts::kQuietGap), (Summary{3, true}));
    EXPECT_EQ(bursts.due(t0 + 10s), std::nullopt);
    EXPECT_TRUE(bursts.refused(t0 + 20s));  // the next burst starts over
  }
  {
    SCOPED_TRACE("a lone refusal: its own line says it all");
    RefusalBursts bursts;
    EXPECT_TRUE(bursts.refused(t0));
    // With nothing counted after the first refusal there is no summary to give, yet the burst
    // still ends, so the refusal an hour later is logged in full again.
    EXPECT_EQ(bursts.due(t0 + 1h), std::nullopt);
    EXPECT_TRUE(bursts.refused(t0 + 1h));
  }
  {
    SCOPED_TRACE("a long flood: a count at most once per period while it lasts");
    RefusalBursts bursts;
    std::uint64_t full_lines = 0;
    std::uint64_t counted = 0;
    std::vector<Summary> lines;
    const int ticks = 650;  // 65 s of one refusal and one tick every 100 ms
    for (int i = 0; i < ticks; ++i) {
      const Clock::time_point now = t0 + i * 100ms;
      // The refusal comes before the tick at the same instant, so a summary that falls due
      // includes it.
      if (bursts.refused(now)) ++full_lines;
      if (const auto due = bursts.due(now)) {
        lines.push_back(*due);
        counted += due->refused;
      }
    }
    // The last refusal was at 64.9 s, so this time is past the quiet gap and closes the burst with
    // whatever the two periodic counts had not yet covered.
    const auto end = bursts.due(t0 + ticks * 100ms + RefusalBursts::kQuietGap);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ended);
    counted += end->refused;
    EXPECT_EQ(full_lines, 1u);
    EXPECT_EQ(lines.size(), 2u);  // at 30 s and at 60 s
    for (const Summary& s : lines) EXPECT_FALSE(s.ended);
    // No refusal is lost or counted twice: one full line plus the three summaries add up to 650.
    EXPECT_EQ(full_lines + counted, static_cast<std::uint64_t>(ticks));
  }
  {
    SCOPED_TRACE("the end of the feed ends the burst at once");
    RefusalBursts bursts;
    EXPECT_TRUE(bursts.refused(t0));
    EXPECT_FALSE(bursts.refused(t0));
    // Passing no time ends the burst without waiting for the quiet gap. It also clears the state,
    // so a second call has nothing to report.
    EXPECT_EQ(bursts.due(std::nullopt), (Summary{1, true}));
    EXPECT_EQ(bursts.due(std::nullopt), std::nullopt);
  }
}

}  // namespace
}  // namespace ladderline::book
