// One WebSocket connection of the relay client, below the task loop of ws_subscribe.cpp.
//
// `open_connection` resolves, connects (TCP, then TLS for "wss" with the default verify paths,
// SNI and host-name verification) and upgrades with a Beast HTTP request/response. The bytes
// that arrived behind the 101 response are the first frames. From then on `Connection` reads
// with `async_read_some` into a 256 KB buffer and parses every complete frame in it with the
// ws_frame codec; a message that came as one frame is handed out as a view into that buffer.
// Every write goes through `Connection::send`, awaited by the one task that owns the
// connection, so two writes never overlap.
//
// Thread: a connection and every coroutine here run on the owning task's strand.
// Private to the ws_client module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "ladderline/ws_frame.hpp"

namespace ladderline::ws_client::detail {

namespace asio = boost::asio;

using TcpStream = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A write that makes no progress for this long fails and drops the connection: a relay that
// stops reading must not hold the task (and its shutdown) for ever.
inline constexpr std::chrono::seconds kWriteTimeLimit{5};
// After our close frame, how long the relay gets to answer it and close the TCP connection.
inline constexpr std::chrono::seconds kCloseLinger{2};
// Each read costs a pass through the scheduler, a timer and, with the consumers on other
// threads, a wake-up for each of them: under a flood, 256 KB a read moved 5-8 % more messages a
// second than 64 KB (ws_client_bench, both thread counts, six runs taking turns), for 192 KB
// more per connection.
inline constexpr std::size_t kReadBufferSize = 256 * 1024;

// A "ws" or "wss" URL, split for the connect and the upgrade request.
struct WsUrl {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal, the scheme's default when the URL has none
  std::string target;       // path and query of the request line ("/" when the URL has no path)
  std::string host_header;  // value of the Host header
  bool host_is_ip = false;  // an IP literal gets no SNI and is checked as an address
};

// Error texts never repeat the URL or any part of it beyond the host and port.
[[nodiscard]] std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// `text` with every value that `url` gives its api_key parameter replaced by "***", raw and
// percent-decoded, and any "api_key=..." it holds redacted as `redact_url` does.
[[nodiscard]] std::string scrub_key(std::string text, std::string_view url);

// A fresh masking key for one client frame, from OpenSSL's CSPRNG.
[[nodiscard]] ws_frame::MaskKey random_mask();

template <typename Stream>
class Connection {
 public:
  // `tls` is the context of a TLS stream (null for TCP): the stream's SSL object refers to it.
  Connection(Stream stream, std::shared_ptr<asio::ssl::context> tls, std::string_view first_bytes);

  // The next complete message or control frame among the bytes received so far; none when
  // more bytes are needed (`read_more`). The payload stays valid until the next call of
  // `next_message` or `read_more`. A protocol violation fails this and every later call.
  [[nodiscard]] std::expected<std::optional<ws_frame::Message>, ws_frame::ProtocolError>
  next_message();

  // Waits for more bytes; the error of the read (eof when the relay closed the TCP
  // connection). Throws `operation_aborted` when cancelled, so that `Doorbell::until_rung`
  // reports the interruption; no byte is lost then.
  asio::awaitable<boost::system::error_code> read_more();

  // Sends one masked frame. A write that fails or outlives `kWriteTimeLimit` drops the
  // connection (a partly written frame leaves nothing usable) and returns the error's text.
  asio::awaitable<std::expected<void, std::string>> send(ws_frame::Opcode opcode,
                                                         std::string_view payload);

  // Sends a close frame (status `code`, or none), then gives the relay up to `kCloseLinger`
  // to close the TCP connection, discarding what still arrives, and drops the connection.
  // Failures are ignored: the connection ends either way.
  asio::awaitable<void> close(std::optional<std::uint16_t> code);

  // Closes the socket at once, without a closing handshake.
  void drop();

 private:
  asio::awaitable<std::expected<void, std::string>> write(const std::string& frame);

  std::shared_ptr<asio::ssl::context> tls_;  // outlives `stream_`, whose SSL object uses it
  Stream stream_;
  ws_frame::Parser parser_;
  std::vector<char> buffer_;
  std::string_view pending_;  // received bytes not yet given to the parser
};

extern template class Connection<TcpStream>;
extern template class Connection<TlsStream>;

using AnyConnection =
    std::variant<std::unique_ptr<Connection<TcpStream>>, std::unique_ptr<Connection<TlsStream>>>;

// One connection attempt: resolve, TCP connect, TLS for "wss", HTTP upgrade. Runs on the
// caller's executor; the attempt has no time limit of its own. Throws `operation_aborted`
// when cancelled. The error text is one line without the URL's query.
asio::awaitable<std::expected<AnyConnection, std::string>> open_connection(WsUrl url);

}  // namespace ladderline::ws_client::detail
