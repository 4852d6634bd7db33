// The WebSocket relay task: connect, subscribe, stream records into the feeds, reconnect.
//
// One coroutine does everything for its connection, on its strand: the prioritised wait is
// the runtime's doorbell, which the stop signal rings; a pending stop is checked before every
// message, and a read in progress is interrupted by a ring (`Doorbell::until_rung`), never
// raced against it.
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

spdlog::logger& log() {
  return ladderline::log::logger("ladderline::ws_client");
}

// What the task loop does after a connection's receive loop.
enum class Next { Reconnect, End };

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
Next connection_lost(Session& s, std::string reason) {
  s.connected.store(false);
  s.health.lost(SteadyClock::now(), std::move(reason), kReconnectDelay);
  log().info("L2 WS disconnected for {}, reconnecting in 5s...", s.symbol);
  return Next::Reconnect;
}

void log_receive_error(const Session& s, const std::string& text) {
  log().error("L2 WS error: {}", detail::scrub_key(text, s.url));
}

std::string read_error_text(const boost::system::error_code& ec) {
  // The relay (or the network) ended the TCP connection without a closing handshake.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "connection closed without a close frame";
  }
  return ec.message();
}

// Steps 3 to 6 of the task on one open connection.
template <typename Stream>
asio::awaitable<Next> run_connection(detail::Connection<Stream>& connection, Session& s) {
  using ws_frame::MessageKind;
  using ws_frame::Opcode;

  const std::string subscribe = l2_types::subscribe_message(s.symbol);
  const auto subscribed = co_await connection.send(Opcode::Text, subscribe);
  if (!subscribed) {
    log().warn("L2 WS subscribe send failed: {}", detail::scrub_key(subscribed.error(), s.url));
    connection.drop();
    co_return connection_lost(s, feed_health::reason_for(subscribed.error()));
  }
  if (s.subscribe_luld) {
    const std::string luld = l2_types::subscribe_luld_message(s.symbol);
    const auto sent = co_await connection.send(Opcode::Text, luld);
    if (!sent) {
      log().warn("L2 WS LULD subscribe send failed: {}", detail::scrub_key(sent.error(), s.url));
    }
  }
  s.connected.store(true);
  s.health.subscribed(SteadyClock::now());
  log().info("L2 WS connected, subscribed to {}{}", s.symbol,
             s.subscribe_luld ? " (with LULD)" : "");
  std::uint64_t last_seq = 0;

  // Rings the doorbell when a read has waited kReceiveWait; the next pass then reads again.
  asio::steady_timer receive_wait(co_await asio::this_coro::executor);
  const auto& bell = s.bell.bell();

  for (;;) {
    if (s.shutdown.has_changed()) {
      if (!s.shutdown.mark_seen()) continue;
      log().info("L2 WS task: shutdown signal for {}, closing", s.symbol);
      s.connected.store(false);
      co_await connection.close(std::nullopt);
      co_return Next::End;
    }

    auto next = connection.next_message();
    if (!next) {
      const ws_frame::ProtocolError violation = std::move(next.error());
      log_receive_error(s, "protocol violation: " + violation.text);
      s.connected.store(false);
      co_await connection.close(violation.close_code);
      co_return connection_lost(s, "protocol error");
    }
    if (!*next) {
      receive_wait.expires_after(kReceiveWait);
      receive_wait.async_wait([bell](const boost::system::error_code& ec) {
        if (!ec) bell->ring();
      });
      auto read = connection.read_more();
      const auto outcome = co_await s.bell.until_rung(std::move(read));
      receive_wait.cancel();
      if (!outcome) continue;  // the stop signal changed, or the wait's limit passed
      if (*outcome) {
        connection.drop();
        const std::string error = read_error_text(*outcome);
        log_receive_error(s, error);
        co_return connection_lost(s, feed_health::reason_for(error));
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
          log().debug("Failed to decode msgpack L2 message: {}",
                      ladderline::log::peer_text(envelope.error().text));
          break;
        }
        const bool go_on = co_await take_data_message(std::move(*envelope), Transport::WebSocket,
                                                      last_seq, s.feeds, s.health);
        if (!go_on) {
          log().debug("Receiver dropped, closing WS");
          // The connection goes with the task: nobody may take the flag for a live one.
          s.connected.store(false);
          co_await connection.close(std::nullopt);
          co_return Next::End;
        }
        break;
      }
      case MessageKind::Text:
        switch (l2_types::classify_relay_text(message.payload)) {
          case l2_types::RelayText::Ping: {
            const std::string pong = l2_types::pong_message();
            // A failed pong drops the connection; the next read reports it.
            [[maybe_unused]] const auto sent = co_await connection.send(Opcode::Text, pong);
            break;
          }
          case l2_types::RelayText::Status:
            log().debug("L2 WS status message: {}", ladderline::log::peer_text(message.payload));
            break;
          case l2_types::RelayText::Unknown:
            log().debug("L2 WS unknown text message: {}",
                        ladderline::log::peer_text(message.payload));
            break;
          case l2_types::RelayText::NotJson:
            break;
        }
        break;
      case MessageKind::Ping: {
        [[maybe_unused]] const auto sent = co_await connection.send(Opcode::Pong, message.payload);
        break;
      }
      case MessageKind::Close: {
        // Our half of the closing handshake, echoing the relay's status code.
        const auto code = message.close_code;
        std::string reason = feed_health::closed_by_relay(code, message.close_reason);
        s.connected.store(false);
        co_await connection.close(code);
        co_return connection_lost(s, std::move(reason));
      }
      case MessageKind::Pong:
        break;
    }
  }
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
      log().info("L2 WS task: shutdown before connect for {}", symbol);
      co_return;
    }
    health->attempt_started(SteadyClock::now());
    {
      // Step 2: a change of the stop signal wins over the attempt's end, whatever its value.
      std::optional<std::expected<detail::AnyConnection, std::string>> attempt;
      while (!attempt) {
        if (shutdown.has_changed()) {
          log().info("L2 WS task: shutdown during connect for {}", symbol);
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
        log().warn("L2 WS connect failed ({}): {}", redact_url(url),
                   detail::scrub_key(attempt->error(), url));
        connection_lost(session, feed_health::reason_for(attempt->error()));
      } else {
        auto& any = **attempt;
        Next next = Next::Reconnect;
        if (auto* plain = std::get_if<0>(&any)) {
          next = co_await run_connection(**plain, session);
        } else {
          next = co_await run_connection(*std::get<1>(any), session);
        }
        if (next == Next::End) co_return;
      }
    }  // the connection, if any, is closed here

    // Step 7: wait 5 s, or end on any change of the stop signal.
    const bool again = co_await transport::wait_to_reconnect(shutdown, bell, kReconnectDelay);
    if (!again) co_return;
  }
}

}  // namespace ladderline::ws_client
