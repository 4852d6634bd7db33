// Trade prints as the relay transports hand them to the trades task.
#pragma once

#include <cstdint>
#include <string>

namespace ladderline::ibkr {

struct TradeUpdate {
  std::string time;  // as the relay formatted it, passed on unparsed
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // may be empty
  // Stamped by the connection as it hands the print on: how many depth records it had sent on
  // the same feeds before this print (so the inside can be read exactly as the relay's order of
  // messages left it), and when the print was received, system clock, ms since the epoch.
  std::uint64_t depth_before = 0;
  std::int64_t received_ms = 0;

  // Equal when the relay sent the same print: the stamps say when and where it arrived here.
  friend bool operator==(const TradeUpdate& a, const TradeUpdate& b) {
    return a.time == b.time && a.price == b.price && a.size == b.size && a.exchange == b.exchange;
  }
};

}  // namespace ladderline::ibkr
