/*
 * Runs the simulator's drivers over QUIC. Each new session gets its own `serve_connection`
 * coroutine, which wraps it in a QuicLink, handles the auth line unless a script is to run, sends
 * the stream flood if one is asked for, and then hands the link to `drive`. Client lines come in
 * through `next_text`, which also records them, and the driver's sends go out through the session.
 * The connections share one ServerShared with the driver options, the API key, the recorder and
 * the connection counter.
 */
#include "quic_link.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ladderline/log.hpp"
#include "market.hpp"

namespace ladderline::relay_sim {
namespace {

constexpr auto kAuthTimeout = std::chrono::seconds(10);
// A year, for waits that only a line or the end of the connection should finish.
constexpr auto kFarAway = std::chrono::hours(24 * 365);

spdlog::logger& logger() {
  return log::logger("relay_sim");
}

class QuicLink final : public Link {
 public:
  QuicLink(std::shared_ptr<QuicSession> session, std::shared_ptr<ServerShared> shared,
           std::uint64_t conn)
      : session_(std::move(session)), shared_(std::move(shared)), conn_(conn) {}

  const std::string& name() const override { return session_->name(); }

  asio::awaitable<ClientEvent> next_text(Clock::time_point deadline) override {
    if (replay_) {
      ClientEvent event = std::move(*replay_);
      // Moving out of an optional leaves it engaged, so without the reset the next call would
      // return the moved-from string instead of reading.
      replay_.reset();
      co_return event;
    }
    auto event = co_await session_->next_line(deadline);
    // Timeouts and closes pass through unrecorded. A replayed line returns earlier, so it is not
    // recorded twice.
    if (const auto* text = std::get_if<std::string>(&event); text != nullptr && shared_->recorder) {
      shared_->recorder->text(conn_, *text);
    }
    co_return event;
  }

  asio::awaitable<bool> send_data(std::string_view payload) override {
    std::string message(payload);
    co_return co_await send_message(*session_, std::move(message));
  }

  // `ends` holds running offsets, not lengths: payloads "aaabb" with ends 3 and 5 are sent as
  // "aaa" and "bb". The offsets must not decrease or pass the end of `payloads`. The first failed
  // send abandons the rest.
  asio::awaitable<bool> send_data_batch(std::string_view payloads,
                                        std::span<const std::uint32_t> ends) override {
    std::uint32_t begin = 0;
    for (const auto end : ends) {
      std::string message(payloads.substr(begin, end - begin));
      if (!co_await send_message(*session_, std::move(message))) co_return false;
      begin = end;
    }
    co_return true;
  }

  asio::awaitable<bool> send_text(std::string_view text) override {
    std::string line = std::string(text) + "\n";
    co_return co_await session_->send_control(std::move(line));
  }

  asio::awaitable<bool> send_ping(std::string_view) override { co_return true; }

  asio::awaitable<bool> send_raw(std::string_view bytes) override {
    std::string stream(bytes);
    co_return co_await session_->send_stream(std::move(stream));
  }

  asio::awaitable<void> close(std::optional<std::uint16_t> code, std::string_view reason) override {
    session_->close(code.value_or(0), reason);
    co_return;
  }

  void drop() override {
    // A silent session has to stay routed so that it can note when its client was last heard. Its
    // own timer ends it once the client has been quiet for the idle timeout.
    if (!session_->silent()) session_->drop();
  }
  void hold_reading(bool) override {}  // nothing on QUIC writes by itself
  bool silent() const override { return session_->silent(); }

  // The next next_text answers `line` (already recorded) instead of reading.
  void replay(std::string line) { replay_ = std::move(line); }
  QuicSession& session() { return *session_; }

 private:
  // Holds at most one line; a second `replay` before the next read would replace the first.
  std::optional<std::string> replay_;
  std::shared_ptr<QuicSession> session_;
  std::shared_ptr<ServerShared> shared_;
  std::uint64_t conn_;
};

// Reads the auth line and answers it. True when the client may go on.
asio::awaitable<bool> authenticate(Link& link, const ServerShared& shared) {
  const auto event = co_await link.next_text(Clock::now() + kAuthTimeout);
  const auto* line = std::get_if<std::string>(&event);
  // No line in time, or the connection ended: there is nothing to answer, so no reply is sent.
  if (line == nullptr) co_return false;
  // With exceptions off, malformed text gives a discarded value. That is not an object, so it
  // takes the refusal path below.
  const auto json = nlohmann::json::parse(*line, nullptr, false);
  std::string refusal;
  // The object test must come first, because `value` throws on other JSON types.
  if (!json.is_object() || json.value("action", "") != "auth" || !json.contains("api_key") ||
      !json["api_key"].is_string()) {
    refusal = "expected the auth message";
  } else if (!shared.api_key.empty() && json["api_key"].get<std::string>() != shared.api_key) {
    refusal = "invalid api key";
  }
  // With no key configured any string is accepted as the key, but the message must still have the
  // right form.
  if (refusal.empty()) {
    logger().info("{}: authenticated", link.name());
    co_return co_await link.send_text(R"({"status":"ok"})");
  }
  // Never the key itself in the log.
  logger().warn("{}: auth refused: {}", link.name(), refusal);
  const auto reply = nlohmann::ordered_json{{"status", "error"}, {"message", refusal}}.dump();
  co_await link.send_text(reply);
  co_return false;
}

// The stream flood (QuicServerOptions::stream_flood): waits for the subscribe line, sends the
// streams and the datagram, and leaves the line for the driver. False when the connection
// ended meanwhile.
asio::awaitable<bool> stream_flood(QuicLink& link, std::uint32_t count, std::uint64_t seed) {
  // Takes the client's next line whatever it says; one without a string "symbol" floods under the
  // default name.
  const auto event = co_await link.next_text(Clock::now() + kFarAway);
  const auto* line = std::get_if<std::string>(&event);
  if (line == nullptr) co_return false;
  std::string symbol = "FLOOD";
  if (const auto json = nlohmann::json::parse(*line, nullptr, false);
      json.is_object() && json.contains("symbol") && json["symbol"].is_string()) {
    symbol = json["symbol"].get<std::string>();
  }
  SyntheticMarket market(symbol, seed);
  std::vector<std::string> streams;
  streams.reserve(count);
  std::string message;
  // With a count of 3 the streams carry seq 1 to 3 and the datagram after them seq 4, so the
  // datagram is the newest message although streams may still be arriving.
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    message.clear();
    market.next_depth(message, seq);
    streams.push_back(length_prefixed(message));
  }
  logger().info("{}: stream flood of {} streams for {}", link.name(), count, symbol);
  if (!co_await link.session().send_streams(std::move(streams), /*newest_first=*/true))
    co_return false;
  message.clear();
  market.next_depth(message, std::uint64_t{count} + 1);
  if (!co_await send_message(link.session(), std::move(message))) co_return false;
  logger().info("{}: stream flood sent", link.name());
  // The driver still needs the subscribe line that was read above, so it is put back for its first
  // `next_text`.
  link.replay(*line);
  co_return true;
}

asio::awaitable<void> silence_later(std::weak_ptr<QuicSession> session,
                                    std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The countdown holds only a weak pointer, so it does not keep a session alive that ended during
  // the delay.
  if (auto alive = session.lock()) alive->go_silent();
}

// Starts the countdown to the silence at the client's first subscribe line, whether or not
// the driver reads it (a script may not).
void arm_silence(const std::shared_ptr<QuicSession>& session, asio::any_io_executor strand,
                 std::chrono::milliseconds delay) {
  // The session stores this function, so a shared pointer in it would be a cycle that keeps the
  // session from being freed. `armed` lives in the lambda, so later subscribe lines do not start a
  // second countdown.
  session->observe_lines([strand, delay, weak = std::weak_ptr<QuicSession>(session),
                          armed = false](std::string_view line) mutable {
    if (armed || !is_subscribe(line)) return;
    armed = true;
    asio::co_spawn(strand, silence_later(weak, delay), asio::detached);
  });
}

asio::awaitable<void> serve_connection(std::shared_ptr<QuicSession> session,
                                       std::shared_ptr<ServerShared> shared,
                                       std::uint32_t stream_flood_count) {
  // Set up before any line is awaited, so that the first subscribe line is not missed.
  if (shared->driver.silent_after.count() > 0) {
    const auto strand = co_await asio::this_coro::executor;
    arm_silence(session, strand, shared->driver.silent_after);
  }
  const auto conn = shared->next_conn++;
  if (shared->recorder) shared->recorder->event(conn, "open");
  QuicLink link(session, shared, conn);
  DriverOptions options = shared->driver;
  // Changes this connection's own copy; the shared options stay as they are for the others.
  options.ping_every = std::chrono::milliseconds(0);
  if (options.script) {
    co_await drive(link, options);
  } else if (co_await authenticate(link, *shared)) {
    if (stream_flood_count == 0 || co_await stream_flood(link, stream_flood_count, options.seed))
      co_await drive(link, options);
  } else {
    // Let the client read the refusal and close by itself.
    for (;;) {
      // Further lines are read and ignored. If the connection had already ended, this returns
      // Closed at once.
      const auto event = co_await link.next_text(Clock::now() + kFarAway);
      if (std::holds_alternative<Closed>(event)) break;
    }
  }
  // The session is still held here after its routes are gone, so the client's close reason can be
  // read. "ended" stands for an end without one.
  if (shared->recorder)
    shared->recorder->event(conn, "end", session->peer_close().value_or("ended"));
}

}  // namespace

std::expected<std::uint16_t, std::string> start_quic_server(asio::io_context& ioc,
                                                            const QuicServerOptions& options,
                                                            std::shared_ptr<ServerShared> shared) {
  // The flood count is copied because the handler is called for later connections, when the
  // caller's `options` may be gone. `serve_connection` takes its arguments by value, so its
  // coroutine owns them.
  auto server = start_quic_endpoint(
      ioc.get_executor(), options,
      [shared, flood = options.stream_flood](std::shared_ptr<QuicSession> session) {
        return serve_connection(std::move(session), shared, flood);
      });
  if (!server) return std::unexpected(std::move(server.error()));
  return (*server)->port();
}

}  // namespace ladderline::relay_sim
