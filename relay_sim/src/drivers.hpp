// What a connection does once it is up, whatever the transport: play a script, flood depth
// messages, attack the client (attacks.hpp), or run the synthetic market for every symbol the
// client subscribes to.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "attacks.hpp"
#include "link.hpp"
#include "script.hpp"

namespace ladderline::relay_sim {

struct DriverOptions {
  std::uint64_t seed = 0;
  // Market data messages per second per connection.
  double rate = 20.0;
  // Interval of the {"type":"Ping"} text; zero: none.
  std::chrono::milliseconds ping_every{5000};
  // Fault injection (market mode); zero: off.
  std::uint64_t skip_seq_every = 0;
  std::uint64_t garbage_every = 0;
  std::chrono::milliseconds close_after{0};
  // Applied by the transports (market and scripted mode): this long after the client's first
  // subscribe, the connection goes silent (see Link::silent); zero: never.
  std::chrono::milliseconds silent_after{0};
  // Flood mode: this many depth messages right after the subscribe; zero: off.
  std::uint64_t flood = 0;
  // Scripted mode when set.
  std::shared_ptr<const Script> script;
  // Attack mode when set.
  std::optional<AttackOptions> attack;
};

// Whether a client text is a subscribe message ({"action":"subscribe","symbol":"..."}).
[[nodiscard]] bool is_subscribe(std::string_view text);

// Runs the mode `options` selects on `link` until the connection ends.
asio::awaitable<void> drive(Link& link, const DriverOptions& options);

}  // namespace ladderline::relay_sim
