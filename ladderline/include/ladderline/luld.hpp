// The Limit Up-Limit Down price band of the subscribed symbol.
#pragma once

namespace ladderline::luld {

struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;

  friend bool operator==(const LuldUpdate&, const LuldUpdate&) = default;
};

}  // namespace ladderline::luld
