// The WebSocket side of the simulator: accepts connections on one port, checks the handshake
// (path, api_key) and runs a driver per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "drivers.hpp"
#include "recorder.hpp"

namespace ladderline::relay_sim {

inline constexpr std::string_view kWsPath = "/api/ws/l2";

struct WsServerOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string tls_cert;    // PEM files; both set: wss only
  std::string tls_key;
  // Accept connections and never answer them: a relay hung during the handshake.
  bool hang_connect = false;
};

// What every connection of the process shares; read-only once serving starts (except the
// connection counter).
struct ServerShared {
  DriverOptions driver;
  std::string api_key;                 // empty: no key required
  std::shared_ptr<Recorder> recorder;  // may be null
  std::atomic<std::uint64_t> next_conn{1};
};

// Whether the request target's query holds api_key=`key`, compared as sent and
// percent-decoded (clients differ in whether they escape the key).
[[nodiscard]] bool query_has_key(std::string_view target, std::string_view key);

// Binds, listens and starts accepting on `ioc` (which must be run by the caller). Returns the
// bound port, or a one-line error (bad address, port in use, unreadable certificate or key).
[[nodiscard]] std::expected<std::uint16_t, std::string> start_ws_server(
    asio::io_context& ioc, const WsServerOptions& options, std::shared_ptr<ServerShared> shared);

}  // namespace ladderline::relay_sim
