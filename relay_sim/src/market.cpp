/*
 * Produces the message stream of a made-up market for one symbol, appended as MessagePack to the
 * caller's string. The constructor draws the starting state from one seeded generator. After that
 * `next` sends one message per call in a fixed order of priority: volume owed for a trade, depth
 * status, price band, trade, and otherwise a depth change. A mid move sends nothing itself but
 * queues the rows it has crossed, which later depth calls or a snapshot reprice. All draws come
 * from the same generator, so adding or reordering one changes what follows for a given seed.
 */
#include "market.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "msgpack_writer.hpp"

namespace ladderline::relay_sim {
namespace {

constexpr std::array<std::string_view, 9> kExchangeNames = {"NSDQ", "ARCA", "EDGX", "BATS", "BYX",
                                                            "IEX",  "MEMX", "NYSE", "AMEX"};
constexpr std::array<std::string_view, 5> kNameEndings = {
    "Holdings Inc.", "Technologies Corp.", "Therapeutics Inc.", "Energy Ltd.", "Industries plc"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kClassifications = {{
    {"Technology", "Semiconductors"},
    {"Healthcare", "Biotechnology"},
    {"Energy", "Oil & Gas E&P"},
    {"Financial Services", "Banks - Regional"},
    {"Consumer Cyclical", "Auto Manufacturers"},
}};
constexpr std::array<std::string_view, 3> kStatusTexts = {
    "Depth feed delayed", "Exchange NYSE depth unavailable", "Market depth throttled"};

constexpr double kTick = 0.01;

// 64-bit FNV-1a. The unsigned multiplication wraps on overflow, which is part of the hash.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

double to_price(std::int64_t ticks) {
  return static_cast<double>(ticks) * kTick;
}

}  // namespace

std::string trade_clock_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:02}:{:02}:{:02}", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The header is written before its entries, so the caller must write exactly `fields` more pairs
// or a decoder loses its place. With `fields` 2 the header says 5. The returned writer refers to
// `out` and must not outlive it.
MsgpackWriter begin_data_message(std::string& out, std::uint64_t seq, std::string_view type,
                                 std::string_view symbol, std::uint32_t fields) {
  MsgpackWriter w(out);
  w.map(fields + 3).str("seq").uint(seq).field("type", type).field("symbol", symbol);
  return w;
}

// The hash reads the member, not the moved-from parameter. That works because symbol_ is declared
// before rng_ and so is initialised first. Mixing it in gives symbols that share a seed their own
// sequences.
SyntheticMarket::SyntheticMarket(std::string symbol, std::uint64_t seed)
    : symbol_(std::move(symbol)), rng_(seed ^ fnv1a(symbol_)) {
  // In ticks, so 10.00 to 400.00. It must be set before the rows are filled, because their prices
  // are derived from it.
  mid_ = random_int(1000, 40000);
  std::vector<std::string_view> names(kExchangeNames.begin(), kExchangeNames.end());
  std::shuffle(names.begin(), names.end(), rng_);
  // Cutting a shuffled list leaves 6 to 9 different exchanges without having to check for
  // duplicates.
  names.resize(static_cast<std::size_t>(random_int(6, 9)));
  exchanges_.assign(names.begin(), names.end());
  for (int side : {kBid, kAsk}) {
    for (auto& row : rows_[side]) {
      if (chance(0.8)) fill_row(side, row);
    }
  }
  // Starts above zero and only grows, so the VWAP division in `next` never divides by zero. The
  // starting volume counts as traded at the mid.
  volume_ = 100.0 * random_int(1000, 50000);
  notional_ = volume_ * to_price(mid_);
  luld_reference_ = mid_;
  long_name_ = fmt::format("{} {}", symbol_, kNameEndings[random_int(0, kNameEndings.size() - 1)]);
  const auto& [industry, category] = kClassifications[random_int(0, kClassifications.size() - 1)];
  industry_ = industry;
  category_ = category;
}

// Both ends are included, which is why callers that index a container pass its size less one.
int SyntheticMarket::random_int(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng_);
}

bool SyntheticMarket::chance(double p) {
  return std::bernoulli_distribution(p)(rng_);
}

std::int64_t SyntheticMarket::inside(int side) const {
  return side == kBid ? mid_ - spread_extra_ : mid_ + 1;
}

// The truncated root of 0 to 63 is 0 to 7, and larger roots cover more draws: 49 to 63 give 7, so
// level 0 has 15 chances in 64, while only 0 gives level 7. The level must be set before `reprice`
// reads it. The exchange is replaced too, so a caller that wants to keep it must save it.
void SyntheticMarket::fill_row(int side, Row& row) {
  // Levels near the inside are the most crowded: P(level) falls with distance.
  row.level = 7 - static_cast<int>(std::sqrt(random_int(0, 63)));
  reprice(side, row);
  row.size = 100 * random_int(1, 40);
  row.exchange = chance(0.03) ? std::string() : exchanges_[random_int(0, exchanges_.size() - 1)];
  row.used = true;
}

void SyntheticMarket::depth_message(std::string& out, std::uint64_t seq, int side, int position,
                                    int operation) {
  const Row& row = rows_[side][position];
  // An empty exchange is sometimes left out: the relay may omit the key.
  const bool omit_exchange = row.exchange.empty() && chance(0.5);
  // Position, operation, side, price and size make five fields and the exchange a sixth. This
  // count must agree with the condition on the last line of the method.
  begin_data_message(out, seq, "depth", symbol_, omit_exchange ? 5 : 6)
      .str("position")
      .integer(position)
      .str("operation")
      .integer(operation)
      .field("side", side == kBid ? "bid" : "ask")
      .str("price")
      .float64(to_price(row.price))
      .str("size")
      .integer(row.size);
  // A fresh writer continues where the chain stopped, since a writer holds nothing but the
  // reference to `out`.
  if (!omit_exchange) MsgpackWriter(out).field("exchange", row.exchange);
}

void SyntheticMarket::snapshot(std::string& out, std::uint64_t seq) {
  for (const auto& [side, position] : repairs_) {
    Row& row = rows_[side][position];
    if (row.used && crossed(side, row)) reprice(side, row);
  }
  // The snapshot carries the corrected prices, so no separate updates are owed for these rows.
  repairs_.clear();
  MsgpackWriter w = begin_data_message(out, seq, "snapshot", symbol_, 2);
  for (int side : {kBid, kAsk}) {
    std::uint32_t count = 0;
    // The array header needs the count before the elements, so this must apply the same test as
    // the loop below.
    for (const auto& row : rows_[side]) count += row.used ? 1 : 0;
    w.str(side == kBid ? "bids" : "asks").array(count);
    for (int position = 0; position < kPositions; ++position) {
      const Row& row = rows_[side][position];
      if (!row.used) continue;
      // Four elements when there is no exchange: the short form a relay may send.
      w.array(row.exchange.empty() ? 4 : 5)
          .integer(position)
          .str(side == kBid ? "bid" : "ask")
          .float64(to_price(row.price))
          .integer(row.size);
      if (!row.exchange.empty()) w.str(row.exchange);
    }
  }
}

void SyntheticMarket::contract_info(std::string& out, std::uint64_t seq) const {
  begin_data_message(out, seq, "contract_info", symbol_, 3)
      .field("long_name", long_name_)
      .field("industry", industry_)
      .field("category", category_);
}

void SyntheticMarket::luld(std::string& out, std::uint64_t seq) {
  luld_wanted_ = true;
  luld_reference_ = mid_;
  luld_countdown_ = kLuldRepeatEvery;
  // The band is 5 % either way, rounded to cents: 12.34 gives 1295.7 and so 12.96 above, 1172.3
  // and so 11.72 below.
  const double reference = to_price(mid_);
  begin_data_message(out, seq, "luld", symbol_, 3)
      .str("limit_up")
      .float64(std::round(reference * 105.0) / 100.0)
      .str("limit_down")
      .float64(std::round(reference * 95.0) / 100.0)
      .str("indicator")
      .nil();
}

void SyntheticMarket::trade(std::string& out, std::uint64_t seq) {
  const std::int64_t price = chance(0.5) ? inside(kBid) : inside(kAsk);
  const std::int64_t size = chance(0.7) ? 100 * random_int(1, 20) : random_int(1, 99);
  const std::string& exchange = exchanges_[random_int(0, exchanges_.size() - 1)];
  volume_ += static_cast<double>(size);
  notional_ += to_price(price) * static_cast<double>(size);
  // Makes the following `next` call send the totals before anything else. A direct `next_depth`
  // call leaves them due.
  rt_volume_due_ = true;
  begin_data_message(out, seq, "trade", symbol_, 4)
      .field("time", trade_clock_text())
      .str("price")
      .float64(to_price(price))
      .str("size")
      .integer(size)
      .field("exchange", exchange);
}

// Touching counts as crossed: a bid at the best ask's price is already out of place.
bool SyntheticMarket::crossed(int side, const Row& row) const {
  return side == kBid ? row.price >= inside(kAsk) : row.price <= inside(kBid);
}

void SyntheticMarket::reprice(int side, Row& row) {
  row.price = side == kBid ? inside(kBid) - row.level : inside(kAsk) + row.level;
}

// Only crossed rows are queued; the others keep their old price until they are refilled.
// Successive moves can queue a row twice. The floor of 100 ticks keeps bids, at most 7 levels
// down, above zero.
void SyntheticMarket::move_mid() {
  mid_ = std::max<std::int64_t>(mid_ + (chance(0.5) ? 1 : -1), 100);
  spread_extra_ = chance(0.8) ? 0 : 1;
  for (int side : {kBid, kAsk}) {
    for (int position = 0; position < kPositions; ++position) {
      if (rows_[side][position].used && crossed(side, rows_[side][position])) {
        repairs_.emplace_back(side, position);
      }
    }
  }
}

void SyntheticMarket::next(std::string& out, std::uint64_t seq) {
  // Counts every call, whichever message it sends. Messages of higher priority can push it below
  // zero, hence the `<= 0` test further down.
  if (luld_wanted_) --luld_countdown_;
  if (rt_volume_due_) {
    rt_volume_due_ = false;
    begin_data_message(out, seq, "rt_volume", symbol_, 2)
        .str("total_volume")
        .float64(volume_)
        .str("vwap")
        .float64(std::round(notional_ / volume_ * 10000.0) / 10000.0);
    return;
  }
  // From 2, this call counts down to 1 and goes on to other messages; the next one reaches 0 and
  // sends the clearing message. No new status can start in between.
  if (status_countdown_ > 0 && --status_countdown_ == 0) {
    begin_data_message(out, seq, "depth_status", symbol_, 1).field("message", "");
    return;
  }
  if (status_countdown_ == 0 && chance(1.0 / 800.0)) {
    status_countdown_ = random_int(40, 120);
    begin_data_message(out, seq, "depth_status", symbol_, 1)
        .field("message", kStatusTexts[random_int(0, kStatusTexts.size() - 1)]);
    return;
  }
  // Whole-number form of the 2 % test: with a reference of 10000 ticks a drift of 200 is not
  // enough, 201 is.
  if (luld_wanted_ &&
      (std::abs(mid_ - luld_reference_) * 50 > luld_reference_ || luld_countdown_ <= 0)) {
    luld(out, seq);  // drifted more than 2 % from the band's reference, or due again
    return;
  }
  if (chance(0.07)) {
    trade(out, seq);
    return;
  }
  next_depth(out, seq);
}

void SyntheticMarket::next_depth(std::string& out, std::uint64_t seq) {
  while (!repairs_.empty()) {
    const auto [side, position] = repairs_.back();
    repairs_.pop_back();
    Row& row = rows_[side][position];
    // A queued entry can be out of date: the row was deleted, refilled or repriced since, or the
    // mid moved back.
    if (!row.used || !crossed(side, row)) continue;
    reprice(side, row);
    depth_message(out, seq, side, position, 1);
    return;
  }
  if (chance(0.03)) move_mid();

  const int side = random_int(0, 1);
  const int position = random_int(0, kPositions - 1);
  Row& row = rows_[side][position];
  // A delete needs more than 12 used rows on the side, so it never leaves fewer than 12.
  int used = 0;
  for (const auto& r : rows_[side]) used += r.used ? 1 : 0;
  if (!row.used) {
    fill_row(side, row);
    depth_message(out, seq, side, position, 0);
  } else if (used > 12 && chance(0.3)) {
    depth_message(out, seq, side, position, 2);
    row.used = false;
  } else {
    if (chance(0.5)) {
      row.size = 100 * random_int(1, 40);
    } else {
      // A quote that moves to another price stays with its exchange, but `fill_row` draws a new
      // one.
      const std::string exchange = row.exchange;
      fill_row(side, row);
      row.exchange = exchange;
    }
    depth_message(out, seq, side, position, 1);
  }
}

}  // namespace ladderline::relay_sim
