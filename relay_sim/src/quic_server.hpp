// The QUIC side of the simulator, transport only: a UDP endpoint on ngtcp2 + GnuTLS (ALPN
// "tidewell-l2", certificate from PEM files) that runs a handler coroutine per connection.
//
// A connection offers what the relay protocol uses: the client's lines on its control stream
// (the first bidirectional stream), bytes written back on that stream, datagrams, and
// unidirectional streams opened by the server. Everything (the socket, every connection and
// every handler) runs on one strand, so a handler's calls never overlap with packet handling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "link.hpp"

namespace ladderline::relay_sim {

inline constexpr std::string_view kQuicAlpn = "tidewell-l2";
// Largest payload sent as one datagram; a datagram must fit one 1,200-byte packet.
inline constexpr std::size_t kMaxDatagramPayload = 1100;

struct QuicServerOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string tls_cert;    // PEM files, both required
  std::string tls_key;
  // Read each new connection's Initial and never answer: a relay hung during the handshake.
  bool hang_connect = false;
  // Market and flood mode, a stream flood: right after the client's subscribe line, this many
  // unidirectional streams, each carrying one length-prefixed depth message, opened as many
  // at once as the client allows and written newest stream first; then one depth message as
  // a datagram, and the mode goes on as usual. Zero: off.
  std::uint32_t stream_flood = 0;
};

class QuicSession {
 public:
  virtual ~QuicSession() = default;

  // "quic conn N from ADDRESS", for log lines.
  virtual const std::string& name() const = 0;

  // The client's next line on the control stream (without its line feed), waiting at most
  // until `deadline`.
  virtual asio::awaitable<ClientEvent> next_line(Clock::time_point deadline) = 0;

  // Each answers false when the connection is gone.
  // Bytes on the control stream, as they are (a reply line needs its own line feed); with
  // `finish` the server's side of the stream ends after them.
  virtual asio::awaitable<bool> send_control(std::string bytes, bool finish = false) = 0;
  // One datagram; waits while congestion control holds it back. At most kMaxDatagramPayload.
  virtual asio::awaitable<bool> send_datagram(std::string payload) = 0;
  // A new unidirectional stream carrying `bytes`, finished after them unless `finish` is false.
  virtual asio::awaitable<bool> send_stream(std::string bytes, bool finish = true) = 0;
  // One new unidirectional stream per entry of `messages`, each finished after its bytes. As
  // many are opened at once as the client's stream credit allows, before any is written; with
  // `newest_first` each such batch is written from its last stream back to its first, so the
  // client meets later streams before earlier ones (which QUIC then opens implicitly).
  virtual asio::awaitable<bool> send_streams(std::vector<std::string> messages,
                                             bool newest_first) = 0;

  // Stream bytes the client's flow control has let out so far, on every stream.
  virtual std::uint64_t stream_bytes_sent() const = 0;
  // Whether a send waits for the client to grant credit: a new stream id, or connection-level
  // room for queued stream bytes.
  virtual bool waiting_for_credit() const = 0;

  // CONNECTION_CLOSE with an application error code and reason.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Forgets the connection without a word; the client finds out by its idle timeout.
  virtual void drop() = 0;

  // How the client closed the connection ("code 0: shutdown"), once it has.
  virtual std::optional<std::string> peer_close() const = 0;

  // Calls `observer` with each line the client sends on the control stream as it arrives
  // (on the strand, before next_line hands it out). The observer must not call back into
  // the session.
  virtual void observe_lines(std::function<void(std::string_view)> observer) = 0;

  // Plays a hung peer from now on: the connection sends no packet at all (no data, ACK, PING
  // or close), ignores the client's packets, each send answers true without sending and
  // close() does nothing. It is forgotten once the client has sent nothing for the idle
  // timeout (the client has given up by then), or when the endpoint stops.
  virtual void go_silent() = 0;
  virtual bool silent() const = 0;
};

using QuicHandler = std::function<asio::awaitable<void>(std::shared_ptr<QuicSession>)>;

class QuicServer {
 public:
  virtual ~QuicServer() = default;
  virtual std::uint16_t port() const = 0;
  // Closes the socket; connections end without a close.
  virtual void stop() = 0;
};

// Binds and starts serving on a strand of `executor` (run by the caller). A one-line error for
// a bad address, a port in use, or an unreadable certificate or key.
[[nodiscard]] std::expected<std::shared_ptr<QuicServer>, std::string> start_quic_endpoint(
    asio::any_io_executor executor, const QuicServerOptions& options, QuicHandler handler);

// A data message sent the way a relay would: as a datagram when it fits one, else as a
// length-prefixed message on a stream of its own.
asio::awaitable<bool> send_message(QuicSession& session, std::string payload);

// The length-prefixed form of a stream message: a big-endian u32 length, then the payload.
std::string length_prefixed(std::string_view payload);

}  // namespace ladderline::relay_sim
