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

  friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};

}  // namespace ladderline::ibkr
