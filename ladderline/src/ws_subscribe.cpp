// The WebSocket relay task: connect, subscribe, stream records into the feeds, reconnect.
//
// One coroutine does everything for its connection, on its strand: the prioritised wait is
// the runtime's doorbell, which the stop signal rings; a pending stop is checked before every
// message, and a read in progress is interrupted by a ring (`Doorbell::until_rung`), never
// raced against it.
//
// Errors, stops and cancellation, here and in ws_connection.cpp:
// - A step that can fail answers `std::expected<T, std::string>` with a one-line text: logged
//   with the key scrubbed, and shown in the window as `feed_health::reason_for` words it. A
//   read answers the socket's error_code (eof: the relay closed without a close frame).
// - Whether to go on is a `bool` that is true for going on: `dispatch_l2_message` (false: the
//   connection ends), `run_connection` and `wait_to_reconnect` (false: the task ends).
// - The receive loop never closes its connection itself: it returns an `Ending`, and
//   `run_connection` alone acts on it (flag, close frame or drop, health, log).
// - Cancellation shows only as `operation_aborted` thrown by the Asio steps of
//   ws_connection.cpp; `Doorbell::until_rung` turns a ring into an empty result, and an abort
//   of the whole task goes on up and ends it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "ladderline/l2_types.hpp"
#include "ladderline/log.hpp"
#include "ladderline/ws_client.hpp"
#include "reconnect.hpp"
#include "ws_connection.hpp"

namespace ladderline::ws_client {

namespace {

using runtime::SteadyClock;
using namespace std::chrono_literals;

constexpr auto kReconnectDelay = 5s;
// The longest wait for the next message; silence only starts the next pass (no reconnect).
constexpr auto kReceiveWait = 60s;

spdlog::logger& logger() {
  return ladderline::log::logger("ladderline::ws_client");
}

// The task's state that the receive loop uses; all of it lives in the task's frame.
struct Session {
  const std::string& symbol;
  const std::string& url;
  runtime::StopReceiver& shutdown;
  runtime::Doorbell& bell;
  std::atomic<bool>& connected;
  FeedSenders& feeds;
  bool subscribe_luld;
  feed_health::FeedHealth& health;
};

// A connection lost, or an attempt failed: the task waits 5 s and tries again. `reason` is
// what the window shows meanwhile.
void connection_lost(Session& s, std::string reason) {
  s.connected.store(false);
  s.health.lost(SteadyClock::now(), std::move(reason), kReconnectDelay);
  logger().info("L2 WS disconnected for {}, reconnecting in 5s...", s.symbol);
}

// How a connection ends: decided where it happens, carried out by `run_connection`.
struct Ending {
  // Our close frame (with this status code, or none) and the closing handshake; without it the
  // socket is closed at once, as for a connection that can no longer carry a frame.
  bool close_frame = true;
  std::optional<std::uint16_t> close_code;
  // Set: the connection was lost and the task reconnects, the window showing this reason.
  // Empty: the task ends.
  std::optional<std::string> lost_reason;

  static Ending end_task() { return {}; }
  static Ending close_then_reconnect(std::optional<std::uint16_t> code, std::string reason) {
    return {true, code, std::move(reason)};
  }
  static Ending drop_then_reconnect(std::string reason) {
    return {false, std::nullopt, std::move(reason)};
  }
};

void log_receive_error(const Session& s, const std::string& text) {
  logger().error("L2 WS error: {}", detail::scrub_key(text, s.url));
}

std::string read_error_text(const boost::system::error_code& ec) {
  // The relay (or the network) ended the TCP connection without a closing handshake.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "connection closed without a close frame";
  }
  return ec.message();
}

// Subscribes on an open connection and streams its messages into the feeds until the
// connection has to end; says how.
template <typename Stream>
asio::awaitable<Ending> stream_messages(detail::Connection<Stream>& connection, Session& s) {
  using ws_frame::MessageKind;
  using ws_frame::Opcode;

  const std::string subscribe = l2_types::subscribe_message(s.symbol);
  const auto subscribed = co_await connection.send(Opcode::Text, subscribe);
  if (!subscribed) {
    logger().warn("L2 WS subscribe send failed: {}", detail::scrub_key(subscribed.error(), s.url));
    co_return Ending::drop_then_reconnect(feed_health::reason_for(subscribed.error()));
  }
  if (s.subscribe_luld) {
    const std::string luld = l2_types::subscribe_luld_message(s.symbol);
    const auto sent = co_await connection.send(Opcode::Text, luld);
    if (!sent) {
      logger().warn("L2 WS LULD subscribe send failed: {}", detail::scrub_key(sent.error(), s.url));
    }
  }
  s.connected.store(true);
  s.health.subscribed(SteadyClock::now());
  logger().info("L2 WS connected, subscribed to {}{}", s.symbol,
                s.subscribe_luld ? " (with LULD)" : "");
  std::uint64_t last_seq = 0;

  // With the consumers on other threads, waking one per record cost more than the record:
  // what one read brought wakes each consumer once, flushed before every wait of this task.
  const HeldWakeups held(s.feeds);

  // Rings the doorbell when a read has waited kReceiveWait; the next pass then reads again.
  asio::steady_timer receive_wait(co_await asio::this_coro::executor);
  const auto& bell = s.bell.bell();

  for (;;) {
    if (s.shutdown.has_changed()) {
      if (!s.shutdown.mark_seen()) continue;
      logger().info("L2 WS task: shutdown signal for {}, closing", s.symbol);
      co_return Ending::end_task();
    }

    auto next = connection.next_message();
    if (!next) {
      const ws_frame::ProtocolError violation = std::move(next.error());
      log_receive_error(s, "protocol violation: " + violation.text);
      co_return Ending::close_then_reconnect(violation.close_code, "protocol error");
    }
    if (!*next) {
      s.feeds.flush_wakeups();
      receive_wait.expires_after(kReceiveWait);
      receive_wait.async_wait([bell](const boost::system::error_code& ec) {
        if (!ec) bell->ring();
      });
      auto read = connection.read_more();
      const auto outcome = co_await s.bell.until_rung(std::move(read));
      receive_wait.cancel();
      if (!outcome) continue;  // the stop signal changed, or the wait's limit passed
      if (*outcome) {
        const std::string error = read_error_text(*outcome);
        log_receive_error(s, error);
        co_return Ending::drop_then_reconnect(feed_health::reason_for(error));
      }
      s.health.heard(SteadyClock::now());
      continue;
    }

    const ws_frame::Message& message = **next;
    switch (message.kind) {
      case MessageKind::Binary: {
        auto envelope = l2_types::decode_envelope(message.payload);
        if (!envelope) {
          // The error may quote the relay's bytes (an unknown kind's name).
          logger().debug("Failed to decode msgpack L2 message: {}",
                         ladderline::log::peer_text(envelope.error().text));
          break;
        }
        note_data_message(*envelope, Transport::WebSocket, last_seq, s.health);
        // A coroutine frame per message costs as much as its decoding: the common case
        // goes without one.
        if (try_dispatch_at_once(envelope->message, s.feeds)) break;
        const bool go_on = co_await dispatch_l2_message(std::move(envelope->message), s.feeds);
        if (!go_on) {
          logger().debug("Receiver dropped, closing WS");
          co_return Ending::end_task();
        }
        break;
      }
      case MessageKind::Text:
        switch (l2_types::classify_relay_text(message.payload)) {
          case l2_types::RelayText::Ping: {
            const std::string pong = l2_types::pong_message();
            s.feeds.flush_wakeups();
            // A failed pong drops the connection; the next read reports it.
            [[maybe_unused]] const auto sent = co_await connection.send(Opcode::Text, pong);
            break;
          }
          case l2_types::RelayText::Status:
            logger().debug("L2 WS status message: {}", ladderline::log::peer_text(message.payload));
            break;
          case l2_types::RelayText::Unknown:
            logger().debug("L2 WS unknown text message: {}",
                           ladderline::log::peer_text(message.payload));
            break;
          case l2_types::RelayText::NotJson:
            break;
        }
        break;
      case MessageKind::Ping: {
        s.feeds.flush_wakeups();
        [[maybe_unused]] const auto sent = co_await connection.send(Opcode::Pong, message.payload);
        break;
      }
      case MessageKind::Close:
        // Our half of the closing handshake echoes the relay's status code.
        co_return Ending::close_then_reconnect(
            message.close_code,
            feed_health::closed_by_relay(message.close_code, message.close_reason));
      case MessageKind::Pong:
        break;
    }
  }
}

// One open connection, from the subscription to its end, which every way out reaches here.
// False when the task ends.
template <typename Stream>
asio::awaitable<bool> run_connection(detail::Connection<Stream>& connection, Session& s) {
  const Ending ending = co_await stream_messages(connection, s);
  // Cleared before the closing handshake, which may take a while: nobody may take the flag
  // for a live connection meanwhile.
  s.connected.store(false);
  if (ending.close_frame) {
    co_await connection.close(ending.close_code);
  } else {
    connection.drop();
  }
  if (!ending.lost_reason) co_return false;
  connection_lost(s, *ending.lost_reason);
  co_return true;
}

}  // namespace

asio::awaitable<void> subscribe(std::string symbol, std::string url, runtime::StopReceiver shutdown,
                                std::shared_ptr<std::atomic<bool>> connected, FeedSenders feeds,
                                bool subscribe_luld,
                                std::shared_ptr<feed_health::FeedHealth> health) {
  if (!health) health = std::make_shared<feed_health::FeedHealth>();
  runtime::Doorbell bell;
  shutdown.attach(bell);
  Session session{symbol, url, shutdown, bell, *connected, feeds, subscribe_luld, *health};
  const auto parsed_url = detail::parse_ws_url(url);

  for (;;) {
    if (shutdown.value()) {
      logger().info("L2 WS task: shutdown before connect for {}", symbol);
      co_return;
    }
    health->attempt_started(SteadyClock::now());
    {
      // A change of the stop signal while connecting wins over the attempt's end, whatever
      // its value.
      std::optional<std::expected<detail::AnyConnection, std::string>> attempt;
      while (!attempt) {
        if (shutdown.has_changed()) {
          logger().info("L2 WS task: shutdown during connect for {}", symbol);
          co_return;
        }
        if (!parsed_url) {
          attempt.emplace(std::unexpected(parsed_url.error()));
          break;
        }
        auto open = detail::open_connection(*parsed_url);
        attempt = co_await bell.until_rung(std::move(open));
        if (attempt && shutdown.has_changed()) attempt.reset();
      }

      if (!*attempt) {
        logger().warn("L2 WS connect failed ({}): {}", redact_url(url),
                      detail::scrub_key(attempt->error(), url));
        connection_lost(session, feed_health::reason_for(attempt->error()));
      } else {
        auto& any = **attempt;
        bool reconnect = true;
        if (auto* plain = std::get_if<0>(&any)) {
          reconnect = co_await run_connection(**plain, session);
        } else {
          reconnect = co_await run_connection(*std::get<1>(any), session);
        }
        if (!reconnect) co_return;
      }
    }  // the connection, if any, is closed here

    // Wait 5 s before the next attempt, or end on any change of the stop signal.
    const bool again = co_await transport::wait_to_reconnect(shutdown, bell, kReconnectDelay);
    if (!again) co_return;
  }
}

}  // namespace ladderline::ws_client
