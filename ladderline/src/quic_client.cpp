// The QUIC relay task: one connection at a time (quic_connection.cpp drives it), the control
// stream's auth and subscription, then datagrams and stream messages into the feeds.
//
// Errors, stops and cancellation, here and in quic_connection.cpp:
// - A step that can fail answers `std::expected<T, std::string>` with a one-line text: logged,
//   and shown in the window as `feed_health::reason_for` words it. The connection keeps why
//   it was lost as a value (`Connection::failure`), set once where it happened.
// - A connection's end is an `std::expected<void, std::string>`: a value when we ended it
//   (the stop signal, or a consumer gone), the text when it failed or was lost.
// - Whether to go on is a `bool` that is true for going on (`deliver`, `receive_stream_message`,
//   `wait_to_reconnect`); a step that may also fail answers `std::expected<bool, std::string>`.
// - However a connection ends, `CloseOnExit` closes it (code 0, no reason, unless the stop
//   signal closed it first with its own).
// - A stop never throws: the stop signal rings the doorbell, and each wait checks
//   `has_changed` before it sleeps again. A read that a stop interrupts gives up with no value;
//   only the auth reply's `read_line` words it, as `kReadInterrupted`. An abort of the whole
//   task throws `operation_aborted` out of a wait, and `CloseOnExit` still closes on the way.
#include "ladderline/quic_client.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "ladderline/l2_types.hpp"
#include "ladderline/log.hpp"
#include "ladderline/quic_framing.hpp"
#include "quic_connection.hpp"
#include "reconnect.hpp"

namespace ladderline::quic_client {

namespace {

using detail::Connection;
using detail::ServerTarget;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr std::string_view kScheme = "quic://";
constexpr std::uint64_t kShutdownCode = 0;
constexpr std::string_view kShutdownReason = "shutdown";

spdlog::logger& logger() {
  return log::logger("ladderline::quic_client");
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  const bool bracketed = text.starts_with('[');
  asio::ip::address address;
  if (bracketed) {
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return udp::endpoint(address, static_cast<std::uint16_t>(value));
}

// A decimal u16 with an optional leading "+", with the parser's reason on failure.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

// The system resolver, blocking, as the connection attempt's one name lookup.
std::expected<udp::endpoint, std::string> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const auto service = std::to_string(port);
  if (int rv = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rv != 0) {
    const std::string why = rv == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rv);
    return std::unexpected(fmt::format("DNS resolution failed for '{}': {}", host, why));
  }
  std::optional<udp::endpoint> first;
  for (auto* entry = found; entry != nullptr && !first; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    first = endpoint;
  }
  freeaddrinfo(found);
  if (!first) return std::unexpected(fmt::format("No addresses found for '{}'", host));
  return *first;
}

std::expected<ServerTarget, std::string> target_of(const std::string& url) {
  if (!url.starts_with(kScheme))
    return std::unexpected(std::string("QUIC URL must start with quic://"));
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  if (auto address = parse_socket_address(rest)) {
    return ServerTarget{*address, address->address().to_string(), false};
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("QUIC URL must include port: {}", rest));
  const std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(fmt::format("Invalid port '{}': {}", port_text, port.error()));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) return ServerTarget{udp::endpoint(ip, *port), host, false};
  auto resolved = resolve(host, *port);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return ServerTarget{*resolved, host, true};
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Waits until `n` bytes of stream `id` are there and takes them. Gives up (no value) when the
// stream ends or fails first, when the deadline passes, or when the stop signal changes: the
// loop then handles the stop.
asio::awaitable<std::optional<std::string>> read_exact(Connection& connection, std::int64_t id,
                                                       std::size_t n, runtime::Doorbell& bell,
                                                       runtime::StopReceiver& shutdown,
                                                       Clock::time_point deadline) {
  for (;;) {
    if (shutdown.has_changed()) co_return std::nullopt;
    if (auto bytes = connection.take(id, n)) co_return bytes;
    if (connection.stream_state(id) != Connection::StreamState::Open) co_return std::nullopt;
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await bell.wait_until(deadline);
  }
}

// Decodes one data message and hands it on. False when the connection should end.
asio::awaitable<bool> deliver(std::string_view payload, std::string_view failure_format,
                              std::uint64_t& last_seq, ws_client::FeedSenders& feeds,
                              feed_health::FeedHealth& health) {
  auto envelope = l2_types::decode_envelope(payload);
  if (!envelope) {
    logger().debug(fmt::runtime(failure_format), log::peer_text(envelope.error().text));
    co_return true;
  }
  ws_client::note_data_message(*envelope, ws_client::Transport::Quic, last_seq, health);
  if (ws_client::try_dispatch_at_once(envelope->message, feeds)) co_return true;
  co_return co_await ws_client::dispatch_l2_message(std::move(envelope->message), feeds);
}

// One message from a server-opened stream: a big-endian u32 length, then that many bytes.
// False when the connection should end.
asio::awaitable<bool> receive_stream_message(Connection& connection, std::int64_t id,
                                             runtime::Doorbell& bell,
                                             runtime::StopReceiver& shutdown,
                                             std::uint64_t& last_seq, ws_client::FeedSenders& feeds,
                                             feed_health::FeedHealth& health) {
  struct DropOnExit {
    Connection& connection;
    std::int64_t id;
    ~DropOnExit() { connection.drop_stream(id); }
  } drop{connection, id};
  const auto deadline = Clock::now() + kStreamReadTimeout;
  using Message = quic_framing::StreamMessageReader;
  Message message(kMaxStreamMessage);
  // The length whole, then the payload whole: each part is taken once all of it is there.
  while (message.state() == Message::State::Length || message.state() == Message::State::Payload) {
    const auto part =
        co_await read_exact(connection, id, message.wanted(), bell, shutdown, deadline);
    if (!part) co_return true;
    message.feed(*part);
  }
  if (message.state() == Message::State::TooLarge) {
    logger().warn("QUIC reliable stream payload too large: {} bytes", message.length());
    co_return true;
  }
  co_return co_await deliver(message.payload(), "Failed to decode QUIC stream payload: {}",
                             last_seq, feeds, health);
}

// Waits for the handshake, polling the stop signal first. True when it completed; false when
// the stop signal changed (any change ends an attempt still connecting).
asio::awaitable<std::expected<bool, std::string>> await_handshake(Connection& connection,
                                                                  runtime::Doorbell& bell,
                                                                  runtime::StopReceiver& shutdown) {
  for (;;) {
    if (shutdown.has_changed()) {
      shutdown.mark_seen();
      co_return false;
    }
    if (connection.handshake_done()) co_return true;
    if (connection.failure()) co_return std::unexpected(*connection.failure());
    co_await bell.wait();
  }
}

asio::awaitable<std::expected<void, std::string>> run_connection(
    const ServerTarget& target, const std::optional<std::string>& api_key,
    const std::string& symbol, bool subscribe_luld, std::atomic<bool>& connected,
    ws_client::FeedSenders& feeds, runtime::StopReceiver& shutdown,
    const std::shared_ptr<feed_health::FeedHealth>& health) {
  auto& log = logger();
  runtime::Doorbell bell;
  shutdown.attach(bell);
  auto started = Connection::start(co_await asio::this_coro::executor, target, bell);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<Connection> connection = std::move(*started);
  connection->report_to(health);
  // However this ends, the driver stops; a connection still up is closed with code 0 and no
  // reason, as dropping it would.
  struct CloseOnExit {
    Connection& connection;
    ~CloseOnExit() { connection.close(0, ""); }
  } close_on_exit{*connection};

  const auto handshake = co_await await_handshake(*connection, bell, shutdown);
  if (!handshake) co_return std::unexpected(handshake.error());
  if (!*handshake) co_return std::expected<void, std::string>{};
  log.info("L2 QUIC: connected to {}", endpoint_text(target.address));

  auto control = connection->open_bidi_stream();
  if (!control) co_return std::unexpected(std::move(control.error()));
  const std::optional<std::string_view> key =
      api_key ? std::optional<std::string_view>(*api_key) : std::optional<std::string_view>();
  if (auto sent = connection->write(*control, l2_types::auth_message(key) + "\n"); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  detail::RecvStream reply_stream{*connection, *control, bell, &shutdown};
  auto reply = co_await read_line(reply_stream);
  if (!reply && reply.error() == detail::kReadInterrupted) {
    // Still connecting: as during the handshake, any change of the stop signal ends the attempt.
    shutdown.mark_seen();
    co_return std::expected<void, std::string>{};
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Nothing more is read from the control stream: what the relay sends there after its reply
  // must not hold room meant for the data streams.
  connection->discard_incoming(*control);
  if (reply->find("\"ok\"") == std::string::npos)
    co_return std::unexpected(fmt::format("QUIC auth failed: {}", log::peer_text(*reply)));

  if (auto sent = connection->write(*control, l2_types::subscribe_message(symbol) + "\n"); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  if (subscribe_luld) {
    if (auto sent = connection->write(*control, l2_types::subscribe_luld_message(symbol) + "\n");
        !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  connected.store(true);
  health->subscribed(Clock::now());
  log.info("L2 QUIC: authenticated and subscribed to {}{}", symbol,
           subscribe_luld ? " (with LULD)" : "");

  std::uint64_t last_seq = 0;
  // The consumers run on other threads: what one pass of datagrams brought wakes each of them
  // once, flushed before every wait of this task.
  const ws_client::HeldWakeups held(feeds);
  for (;;) {
    if (shutdown.has_changed()) {
      if (shutdown.mark_seen()) {
        log.info("L2 QUIC: shutdown signal for {}", symbol);
        connection->close(kShutdownCode, kShutdownReason);
        co_return std::expected<void, std::string>{};
      }
      continue;
    }
    if (auto datagram = connection->take_datagram()) {
      if (!co_await deliver(*datagram, "Failed to decode QUIC datagram: {}", last_seq, feeds,
                            *health)) {
        co_return std::expected<void, std::string>{};
      }
      continue;
    }
    // A lost connection has no more datagrams: the datagram branch reports it first.
    if (const auto& failure = connection->failure()) {
      log.error("QUIC datagram read error: {}", *failure);
      co_return std::unexpected(fmt::format("QUIC datagram read error: {}", *failure));
    }
    feeds.flush_wakeups();
    if (auto stream = connection->accept_uni_stream()) {
      if (!co_await receive_stream_message(*connection, *stream, bell, shutdown, last_seq, feeds,
                                           *health)) {
        co_return std::expected<void, std::string>{};
      }
      continue;
    }
    co_await bell.wait();
  }
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> read_line(detail::RecvStream& stream) {
  using Reply = quic_framing::ReplyLineReader;
  Reply reply(kMaxReplyLine);
  for (;;) {
    // One byte at a time: what follows the line on the stream stays unread.
    if (auto byte = stream.connection.take(stream.id, 1)) {
      reply.feed(*byte);
      if (reply.state() == Reply::State::Reading) continue;
      co_return reply.result();
    }
    switch (stream.connection.stream_state(stream.id)) {
      case Connection::StreamState::Open:
        if (stream.shutdown != nullptr && stream.shutdown->has_changed()) {
          co_return std::unexpected(std::string(detail::kReadInterrupted));
        }
        co_await stream.bell.wait();
        continue;
      case Connection::StreamState::Finished:
        co_return std::unexpected(std::string("read_line failed: stream finished early"));
      case Connection::StreamState::Failed:
        const auto& failure = stream.connection.failure();
        co_return std::unexpected(
            fmt::format("read_line failed: {}", failure ? *failure : "stream reset by peer"));
    }
  }
}

asio::awaitable<std::expected<void, std::string>> connect_and_run(
    const std::string& url, const std::optional<std::string>& api_key, const std::string& symbol,
    bool subscribe_luld, std::atomic<bool>& connected, ws_client::FeedSenders& feeds,
    runtime::StopReceiver& shutdown, std::shared_ptr<feed_health::FeedHealth> health) {
  if (!health) health = std::make_shared<feed_health::FeedHealth>();
  auto target = target_of(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The connection's driver (socket, timer) and this coroutine share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      run_connection(*target, api_key, symbol, subscribe_luld, connected, feeds, shutdown, health),
      asio::use_awaitable);
}

asio::awaitable<void> subscribe(std::string url, std::optional<std::string> api_key,
                                std::string symbol, bool subscribe_luld,
                                runtime::StopReceiver shutdown,
                                std::shared_ptr<std::atomic<bool>> connected,
                                ws_client::FeedSenders feeds,
                                std::shared_ptr<feed_health::FeedHealth> health) {
  auto& log = logger();
  if (!health) health = std::make_shared<feed_health::FeedHealth>();
  runtime::Doorbell bell;
  shutdown.attach(bell);
  for (;;) {
    if (shutdown.value()) {
      log.info("L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    health->attempt_started(Clock::now());
    const auto result = co_await connect_and_run(url, api_key, symbol, subscribe_luld, *connected,
                                                 feeds, shutdown, health);
    if (result) {
      log.info("L2 QUIC: clean disconnect for {}", symbol);
    } else {
      log.warn("L2 QUIC connection error for {}: {}", symbol, result.error());
    }
    connected->store(false);
    if (shutdown.value()) co_return;
    health->lost(
        Clock::now(),
        result ? std::string("connection closed") : feed_health::reason_for(result.error()),
        kReconnectDelay);
    log.info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
    const bool again = co_await transport::wait_to_reconnect(shutdown, bell, kReconnectDelay);
    if (!again) co_return;
  }
}

}  // namespace ladderline::quic_client
