// One QUIC client connection on ngtcp2 + GnuTLS, driven by Asio.
//
// The connection owns its UDP socket and the timer that follows ngtcp2's expiry; both, the
// packet reader and every call below run on one strand (the executor given to `start`), so the
// ngtcp2 state is never touched from two threads. Whatever the connection learns (handshake
// done, a datagram, a new stream, stream bytes, its loss) rings the caller's doorbell; the
// caller then polls the state below in its own priority order.
//
// Private to the quic_client module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ladderline/feed_health.hpp"
#include "ladderline/quic_common.hpp"
#include "ladderline/runtime.hpp"
#include "ladderline/udp_batch.hpp"

namespace ladderline::quic_client::detail {

namespace asio = boost::asio;

struct ServerTarget {
  asio::ip::udp::endpoint address;
  std::string name;   // checked against the certificate
  bool name_is_host;  // a host name goes into the TLS server-name extension, an IP text does not
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens the IPv4 socket on 0.0.0.0:0, builds TLS and QUIC and sends the first flight.
  // Fails with the transport's text. `executor` must be a strand (or a single-threaded one).
  static std::expected<std::shared_ptr<Connection>, std::string> start(
      asio::any_io_executor executor, const ServerTarget& target, const runtime::Doorbell& bell);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every packet batch read from now on counts as heard from the relay.
  void report_to(std::shared_ptr<feed_health::FeedHealth> health) { health_ = std::move(health); }

  bool handshake_done() const { return handshake_done_; }
  // Why the connection is gone (lost, refused, timed out, closed by the peer); empty while up.
  const std::optional<std::string>& failure() const { return failure_; }

  // The control stream.
  std::expected<std::int64_t, std::string> open_bidi_stream();
  // Queues `bytes` on stream `id` and sends what flow control allows.
  std::expected<void, std::string> write(std::int64_t id, std::string bytes);

  std::optional<std::string> take_datagram();
  // The next unidirectional stream the server opened, in the order they were seen.
  std::optional<std::int64_t> accept_uni_stream();

  enum class StreamState { Open, Finished, Failed };
  // Bytes received on `id` and not yet taken, and whether more can come.
  std::size_t buffered(std::int64_t id) const;
  StreamState stream_state(std::int64_t id) const;
  // Takes exactly `n` buffered bytes (returns them only when that many are there) and
  // returns their flow-control credit to the server.
  std::optional<std::string> take(std::int64_t id, std::size_t n);
  // Stops reading `id` (STOP_SENDING, unless it has ended) and forgets what it buffered. A
  // server's unidirectional stream gives the server room for a new one.
  void drop_stream(std::int64_t id);
  // From now on nothing received on `id` is kept, and its connection-level room comes back at
  // once; the stream's own window is not returned, so the peer stalls on it as on a reader
  // that stopped reading. Nothing is sent about it.
  void discard_incoming(std::int64_t id);

  // Sends CONNECTION_CLOSE with an application error code and reason, and stops the driver.
  void close(std::uint64_t app_error_code, std::string_view reason);

  // ngtcp2 callbacks land here (trampolines in the .cpp).
  void on_handshake_completed();
  void on_datagram(const std::uint8_t* data, std::size_t size);
  void on_stream_open(std::int64_t id);
  // `marked`: the stream carries one of our marks (ngtcp2's stream user data).
  void on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin,
                      bool marked);
  void on_stream_reset(std::int64_t id);
  // `announced`: the stream was announced through the stream-open callback.
  void on_stream_close(std::int64_t id, bool announced);
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  ngtcp2_conn* conn() const { return conn_; }
  std::optional<std::string>& alpn_failure() { return alpn_failure_; }

 private:
  struct Tls;
  struct RxStream {
    std::string data;
    std::size_t taken = 0;  // bytes of `data` already handed out
    bool fin = false;
    bool reset = false;
    bool announced = false;  // seen through the stream-open callback
    bool discard = false;    // see discard_incoming
  };
  Connection(asio::any_io_executor executor, const runtime::Doorbell& bell);
  std::expected<void, std::string> init(const ServerTarget& target);

  // `self` keeps the connection alive while the coroutine runs.
  asio::awaitable<void> read_packets(std::shared_ptr<Connection> self);
  // Reads what the socket holds, up to a bound, feeding every datagram to ngtcp2 in order.
  udp_batch::Drained read_pass();
  asio::awaitable<void> follow_expiry(std::shared_ptr<Connection> self);
  void on_packet(const std::uint8_t* data, std::size_t size);
  void accept_from_server(std::int64_t id, bool announced);
  void flush();
  void send_packet(const std::uint8_t* data, std::size_t size);
  void rearm_timer();
  void fail(int liberr);
  void lose(std::string why);
  void stop_driver();
  std::string describe(int liberr);

  asio::any_io_executor executor_;
  std::shared_ptr<runtime::detail::Bell> bell_;
  asio::ip::udp::socket socket_;
  std::unique_ptr<udp_batch::Reader> reader_;  // on socket_, from init on
  asio::steady_timer timer_;
  std::unique_ptr<Tls> tls_;
  ngtcp2_conn* conn_ = nullptr;
  bool handshake_done_ = false;
  bool stopped_ = false;
  std::optional<std::string> failure_;
  std::optional<std::string> alpn_failure_;

  std::deque<std::string> datagrams_;
  std::size_t datagram_bytes_ = 0;
  std::deque<std::int64_t> new_streams_;
  // Streams being read: the control stream, and the server's unidirectional streams from
  // their first sight until the receive loop drops them.
  std::unordered_map<std::int64_t, RxStream> rx_;
  quic_common::SendStreams tx_;
  std::shared_ptr<feed_health::FeedHealth> health_;
};

}  // namespace ladderline::quic_client::detail

namespace ladderline::quic_client::detail {

// The receive half of the control stream, as `read_line` reads it: the connection, the
// stream, and the doorbell the connection rings when bytes arrive. With `shutdown` set, a
// change of that stop signal interrupts the read (`kReadInterrupted`): a relay that never
// answers the auth message must not hold a stopped task until the idle timeout.
struct RecvStream {
  Connection& connection;
  std::int64_t id;
  runtime::Doorbell& bell;
  runtime::StopReceiver* shutdown = nullptr;
};

inline constexpr std::string_view kReadInterrupted = "read_line interrupted by the stop signal";

}  // namespace ladderline::quic_client::detail
