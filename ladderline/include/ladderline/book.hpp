// The order book of one symbol and the records that change it.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace ladderline::book
