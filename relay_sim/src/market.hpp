// A synthetic market for one symbol: the data messages a relay would send for it.
//
// The book has 20 positions per side, each holding one exchange's quote at a price on a tick
// grid below (bids) or above (asks) a random-walking mid; several positions share a price
// level. Rows are inserted, updated and deleted by position. Trades print at the inside and are
// followed by a real-time volume message with the running VWAP. With the same seed and symbol
// the sequence of messages is the same (only the trade time text follows the clock).
//
// Not thread-safe; one market belongs to one connection's driver.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "msgpack_writer.hpp"

namespace ladderline::relay_sim {

// Starts a data message in `out`: the map header, "seq", "type" and "symbol"; `fields` is the
// number of the kind's fields that the caller writes next.
MsgpackWriter begin_data_message(std::string& out, std::uint64_t seq, std::string_view type,
                                 std::string_view symbol, std::uint32_t fields);

// "HH:MM:SS" of the UTC clock, as the relay stamps trades.
[[nodiscard]] std::string trade_clock_text();

class SyntheticMarket {
 public:
  static constexpr int kPositions = 20;
  // A viewer that starts listening after the subscription (a page still loading) would
  // otherwise never see a band that does not move; at the default rate this is every 2 s.
  static constexpr int kLuldRepeatEvery = 40;

  SyntheticMarket(std::string symbol, std::uint64_t seed);

  const std::string& symbol() const { return symbol_; }

  // Each appends one complete MessagePack data message carrying `seq` to `out`.
  // A snapshot first reprices rows a mid move has crossed, so it never shows a crossed book.
  void snapshot(std::string& out, std::uint64_t seq);
  void contract_info(std::string& out, std::uint64_t seq) const;
  void luld(std::string& out, std::uint64_t seq);
  // The next message of the running market: mostly depth changes, now and then a trade (whose
  // rt_volume comes with the next call), a mid move, a LULD band refresh (once `luld` has been
  // asked for: on a 2 % drift, and every kLuldRepeatEvery messages) or a depth_status text and
  // later its clearing "".
  void next(std::string& out, std::uint64_t seq);
  // The next depth change only (flood mode).
  void next_depth(std::string& out, std::uint64_t seq);

 private:
  struct Row {
    bool used = false;
    int level = 0;           // ticks away from the inside of its side
    std::int64_t price = 0;  // in ticks
    std::int64_t size = 0;
    std::string exchange;
  };
  enum SideIndex { kBid = 0, kAsk = 1 };

  std::int64_t inside(int side) const;
  void fill_row(int side, Row& row);
  void depth_message(std::string& out, std::uint64_t seq, int side, int position, int operation);
  void trade(std::string& out, std::uint64_t seq);
  void move_mid();
  bool crossed(int side, const Row& row) const;
  void reprice(int side, Row& row);
  int random_int(int low, int high);
  bool chance(double p);

  std::string symbol_;
  std::mt19937_64 rng_;
  std::vector<std::string> exchanges_;
  std::array<std::array<Row, kPositions>, 2> rows_{};
  std::int64_t mid_ = 0;  // ticks; the bid inside is mid_ - 1 - spread_extra_, ask mid_ + 1
  int spread_extra_ = 0;
  std::vector<std::pair<int, int>> repairs_;  // (side, position) crossed by a mid move
  double volume_ = 0;
  double notional_ = 0;
  bool rt_volume_due_ = false;
  bool luld_wanted_ = false;
  std::int64_t luld_reference_ = 0;
  int luld_countdown_ = 0;    // messages until the band is sent again
  int status_countdown_ = 0;  // messages until a shown depth_status is cleared; 0: none shown
  std::string long_name_;
  std::string industry_;
  std::string category_;
};

}  // namespace ladderline::relay_sim
