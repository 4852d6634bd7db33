// One client connection as the drivers (market, script, flood) see it, whatever the transport.
//
// A transport implements `Link` per connection and runs one driver on it. All calls come from
// the connection's executor, one at a time: the driver is the connection's only writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace ladderline::relay_sim {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Timeout {};
struct Closed {};
// A text message from the client, the deadline passing, or the connection's end.
using ClientEvent = std::variant<std::string, Timeout, Closed>;

class Link {
 public:
  virtual ~Link() = default;

  // "conn N" and the peer address, for log lines.
  virtual const std::string& name() const = 0;

  // The next text message the client sent (in order, none skipped), waiting at most until
  // `deadline`.
  virtual asio::awaitable<ClientEvent> next_text(Clock::time_point deadline) = 0;

  // Each send answers false when the connection is gone (the link has logged why).
  // One data message (a MessagePack payload).
  virtual asio::awaitable<bool> send_data(std::string_view payload) = 0;
  // Many data messages in as few writes as the transport allows; `ends[i]` is the offset in
  // `payloads` one past message i.
  virtual asio::awaitable<bool> send_data_batch(std::string_view payloads,
                                                std::span<const std::uint32_t> ends) = 0;
  virtual asio::awaitable<bool> send_text(std::string_view text) = 0;
  virtual asio::awaitable<bool> send_ping(std::string_view payload) = 0;
  // Bytes written to the connection as they are, below any framing.
  virtual asio::awaitable<bool> send_raw(std::string_view bytes) = 0;

  // Ends the connection politely: a close with `code` (none: no status code) and `reason`.
  virtual asio::awaitable<void> close(std::optional<std::uint16_t> code,
                                      std::string_view reason) = 0;
  // Ends the connection abruptly: the transport connection goes without any close.
  virtual void drop() = 0;

  // While held, the link reads until one more text message has come in, then stops reading
  // until released, so that nothing else writes to the connection (a transport answering pings
  // by itself) while the driver does bulk writes.
  virtual void hold_reading(bool hold) = 0;

  // True once the connection has gone silent (DriverOptions::silent_after), as a hung relay
  // would: the transport sends nothing more, not even its own answers (pongs, ACKs), each
  // send answers true without sending, close and drop do nothing, and next_text reports
  // Closed only once the client has gone.
  virtual bool silent() const = 0;
};

}  // namespace ladderline::relay_sim
