// The session template behind ws_session.hpp; included by one .cpp per stream type so that
// the two Beast instantiations compile in parallel.
#pragma once

#include <array>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ladderline/log.hpp"
#include "ladderline/ws_frame.hpp"
#include "ws_session.hpp"

namespace ladderline::relay_sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Joins a driver, which sees only the Link interface, to a Beast WebSocket stream. After the
// handshake two coroutines share the object: run() plays the driver, and read_loop() queues client
// texts in texts_ for next_text(). They meet through flags and two timers used as signals, so a
// flag is set before its timer is cancelled, and the woken side checks the flags again. Going
// silent is a one-way state: sends then report success without writing, and the reader discards
// what arrives until the client leaves.
template <class NextLayer>
class WsSession final : public Link, public std::enable_shared_from_this<WsSession<NextLayer>> {
 public:
  // `args` go to the next layer's constructor after the socket, such as the TLS context for a TLS
  // stream. ws_ must stay declared before wake_ and resume_, because members are initialised in
  // declaration order and both timers take its executor.
  template <class... Args>
  WsSession(std::shared_ptr<ServerShared> shared, asio::ip::tcp::socket socket, Args&... args)
      : shared_(std::move(shared)),
        id_(shared_->next_conn.fetch_add(1)),
        ws_(std::move(socket), args...),
        wake_(ws_.get_executor()),
        resume_(ws_.get_executor()) {
    boost::system::error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    name_ = ec ? fmt::format("conn {}", id_)
               : fmt::format("conn {} ({}:{})", id_, peer.address().to_string(), peer.port());
  }

  void start() {
    auto self = this->shared_from_this();
    // The completion handler holds `self`, so the session outlives the coroutine. It also catches
    // what the driver throws, which ends this session with a log line instead of escaping into the
    // io_context.
    asio::co_spawn(ws_.get_executor(), self->run(), [self](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        logger().error("{}: session failed: {}", self->name_, e.what());
      }
    });
  }

  const std::string& name() const override { return name_; }

  // The order of the checks matters: texts that arrived before the connection ended are still
  // handed out before Closed, and a queued text wins over a deadline that has passed. Meant for
  // one waiter at a time, since setting the expiry of wake_ cancels any wait already pending on
  // it.
  asio::awaitable<ClientEvent> next_text(Clock::time_point deadline) override {
    while (true) {
      if (!texts_.empty()) {
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        co_return text;
      }
      if (closed_) co_return Closed{};
      if (Clock::now() >= deadline) co_return Timeout{};
      wake_.expires_at(deadline);
      // The result is ignored: whether the timer ran out or was cancelled, the loop finds the
      // reason in texts_, closed_ or the clock.
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<bool> send_data(std::string_view payload) override {
    // Reporting success keeps the driver going as if the client were still being served.
    if (silent_) co_return true;
    ws_.binary(true);
    // Tells go_silent() to leave the socket alone until written() runs.
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(payload.data(), payload.size()),
                                            asio::as_tuple(asio::use_awaitable));
    co_return written(ec);
  }

  // `ends` holds the exclusive end offset of each payload in the joined buffer: {3, 8} makes one
  // frame of bytes 0 to 2 and one of bytes 3 to 7. All frames go out in a single write, built here
  // because Beast would write them message by message. frames_ is a member so that its capacity is
  // reused from batch to batch.
  asio::awaitable<bool> send_data_batch(std::string_view payloads,
                                        std::span<const std::uint32_t> ends) override {
    frames_.clear();
    std::uint32_t begin = 0;
    for (std::uint32_t end : ends) {
      // Binary data frames never fail the control-frame checks.
      (void)ws_frame::append_frame(frames_, ws_frame::Opcode::Binary,
                                   payloads.substr(begin, end - begin), std::nullopt);
      begin = end;
    }
    const bool sent = co_await send_raw(frames_);
    co_return sent;
  }

  asio::awaitable<bool> send_text(std::string_view text) override {
    if (silent_) co_return true;
    ws_.text(true);
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
    co_return written(ec);
  }

  // The payload may have at most 125 bytes, the limit for a control frame.
  asio::awaitable<bool> send_ping(std::string_view payload) override {
    if (silent_) co_return true;
    writing_ = true;
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()),
                                        asio::as_tuple(asio::use_awaitable));
    co_return written(ec);
  }

  // Writes to the layer under the WebSocket stream, so the bytes get no framing from Beast, but
  // over TLS they are still encrypted.
  asio::awaitable<bool> send_raw(std::string_view bytes) override {
    if (silent_) co_return true;
    writing_ = true;
    auto [ec, n] =
        co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                                   asio::as_tuple(asio::use_awaitable));
    co_return written(ec);
  }

  asio::awaitable<void> close(std::optional<std::uint16_t> code, std::string_view reason) override {
    if (silent_) co_return;
    // Set before the first suspension so that a silence timer firing during the close handshake
    // leaves it to complete.
    closing_ = true;
    websocket::close_reason why;
    // Without a code, `why` keeps its default and the close frame has an empty payload. A reason
    // must fit in 123 bytes, what a control frame leaves after the two-byte code.
    if (code) {
      why.code = *code;
      why.reason.assign(reason.data(), reason.size());
    }
    auto [ec] = co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
    if (ec) logger().info("{}: close: {}", name_, ec.message());
    logger().info("{}: closed by the simulator ({})", name_,
                  code ? fmt::format("code {}", *code) : std::string("no status code"));
  }

  void drop() override {
    if (silent_) return;
    logger().info("{}: dropping the TCP connection", name_);
    // The read under way fails as a result, and read_loop() then reports the end through finish().
    beast::get_lowest_layer(ws_).close();
  }

  // While held, read_loop() takes one more text and then parks on resume_. Later client data backs
  // up in the TCP buffers, and pings go unanswered because Beast handles them only while reading.
  // Releasing cancels the timer, which wakes the loop.
  void hold_reading(bool hold) override {
    hold_ = hold;
    held_text_seen_ = false;
    if (!hold) resume_.cancel();
  }

  bool silent() const override { return silent_; }

 private:
  // Any next layer other than a bare tcp_stream is treated as TLS and must offer async_handshake.
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  static spdlog::logger& logger() { return ladderline::log::logger("relay_sim"); }

  // Every write ends here. A silence that began during the write takes effect now.
  bool written(const boost::system::error_code& ec) {
    writing_ = false;
    // Tested before `ec`, so that even a failed write looks like success to the driver once the
    // connection is silent.
    if (silent_) {
      stop_reading();
      return true;
    }
    if (!ec) return true;
    if (!closed_) logger().info("{}: write failed: {}", name_, ec.message());
    return false;
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    // g++ 12 miscompiles `if (!co_await ...)` (the coroutine spins): await into a variable.
    const bool upgraded = co_await handshake();
    if (!upgraded) co_return;
    // Recorded only after a successful upgrade, and before read_loop() starts, so "open" precedes
    // everything the client sends and a refused connection leaves no events.
    if (shared_->recorder) shared_->recorder->event(id_, "open");
    logger().info("{}: WebSocket connection up{}", name_, kTls ? " (TLS)" : "");
    asio::co_spawn(ws_.get_executor(), read_loop(self), asio::detached);
    co_await drive(*this, shared_->driver);
    // A silent connection stays open whatever the driver did last: only the client ends it.
    while (silent_ && !closed_) {
      // With no deadline this returns on a text, which is dropped here, or on the end of the
      // connection.
      const ClientEvent event = co_await next_text(Clock::time_point::max());
      if (std::holds_alternative<Closed>(event)) break;
    }
    if (!closed_) {
      // The driver gave up on a connection that is still open (a failed write): end it.
      beast::get_lowest_layer(ws_).close();
    }
  }

  asio::awaitable<bool> handshake() {
    auto& lowest = beast::get_lowest_layer(ws_);
    // Set once, so the ten seconds cover the TLS handshake and the HTTP request together; a client
    // that connects and says nothing is let go.
    lowest.expires_after(std::chrono::seconds(10));
    if constexpr (kTls) {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) {
        logger().warn("{}: TLS handshake failed: {}", name_, ec.message());
        co_return false;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, request,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      logger().warn("{}: no HTTP request: {}", name_, ec.message());
      co_return false;
    }
    const std::string_view target = request.target();
    // Without a '?', find gives npos and substr returns the whole target. "/api/ws/l2?api_key=k"
    // leaves "/api/ws/l2".
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != kWsPath) {
      co_await refuse(request, http::status::not_found, fmt::format("no such path: {}", path));
      co_return false;
    }
    if (!shared_->api_key.empty() && !query_has_key(target, shared_->api_key)) {
      co_await refuse(request, http::status::unauthorized, "api_key missing or wrong");
      co_return false;
    }
    if (!websocket::is_upgrade(request)) {
      co_await refuse(request, http::status::upgrade_required, "not a WebSocket upgrade");
      co_return false;
    }
    // The WebSocket stream runs its own timers from here, and a tcp_stream deadline left on would
    // cut the connection after ten seconds. The new settings allow five seconds for opening and
    // closing handshakes, with no idle limit and no keep-alive pings.
    lowest.expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "ladderline-relay-sim");
    }));
    // One frame per message, as the relay sends them.
    ws_.auto_fragment(false);
    // A client message above 1 MiB makes the read fail, which ends the connection.
    ws_.read_message_max(1024 * 1024);
    // Capturing a bare `this` is enough: the callback is stored in ws_, a member of this object.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, payload);
    });
    auto [accept_ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      logger().warn("{}: WebSocket handshake failed: {}", name_, accept_ec.message());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> refuse(const http::request<http::string_body>& request, http::status status,
                               std::string why) {
    logger().warn("{}: handshake refused with {} ({})", name_, static_cast<unsigned>(status), why);
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "ladderline-relay-sim");
    response.set(http::field::content_type, "text/plain");
    // Announces the close that follows, so the client does not try to reuse the connection.
    response.keep_alive(false);
    response.body() = why + "\n";
    response.prepare_payload();
    co_await http::async_write(ws_.next_layer(), response, asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(ws_).close();
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    Recorder* recorder = shared_->recorder.get();
    if (!recorder) return;
    switch (kind) {
      case websocket::frame_type::ping:
        recorder->bytes(id_, "ping", payload);
        break;
      case websocket::frame_type::pong:
        recorder->bytes(id_, "pong", payload);
        break;
      case websocket::frame_type::close: {
        // For a close frame `payload` is just the reason text. Beast has stored the code by the
        // time it calls back, and `none` stands for a frame without one.
        const auto& why = ws_.reason();
        std::optional<std::uint16_t> code;
        if (why.code != websocket::close_code::none) code = static_cast<std::uint16_t>(why.code);
        recorder->close(id_, code, std::string_view(why.reason.data(), why.reason.size()));
        break;
      }
    }
  }

  // `self` keeps the session alive while the loop runs.
  asio::awaitable<void> read_loop(std::shared_ptr<WsSession> self) {
    beast::flat_buffer buffer;
    while (true) {
      // Checked first on every round, since both a cancelled read and a wake-up from the hold lead
      // back here once the connection is silent.
      if (silent_) {
        co_await discard_until_gone();
        co_return;
      }
      if (hold_ && held_text_seen_) {
        // The wait never runs out by itself; only a cancel from hold_reading(false) or
        // stop_reading() ends it, and the loop then looks at the flags again.
        resume_.expires_at(Clock::time_point::max());
        co_await resume_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // This is stop_reading() cancelling the read, not the client leaving; the next round
        // switches to discarding.
        if (silent_ && ec == asio::error::operation_aborted) continue;
        finish(ec);
        co_return;
      }
      std::string payload = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (ws_.got_text()) {
        if (shared_->recorder) shared_->recorder->text(id_, payload);
        // The first subscribe starts the one silence timer; later subscribes do not restart it. A
        // silent_after of zero turns the feature off.
        if (!silence_armed_ && shared_->driver.silent_after.count() > 0 && is_subscribe(payload)) {
          silence_armed_ = true;
          asio::co_spawn(ws_.get_executor(), silence_later(self), asio::detached);
        }
        texts_.push_back(std::move(payload));
        // Under a hold this text is the last one read until release.
        held_text_seen_ = hold_;
        wake_.cancel();
      } else if (shared_->recorder) {
        // Binary messages are recorded but never queued, so a driver waiting in next_text() does
        // not see them.
        shared_->recorder->bytes(id_, "binary", payload);
      }
    }
  }

  // `self` keeps the session until the timer fires, even if the connection has ended by then;
  // go_silent() does nothing in that case.
  asio::awaitable<void> silence_later([[maybe_unused]] std::shared_ptr<WsSession> self) {
    asio::steady_timer timer(ws_.get_executor(), shared_->driver.silent_after);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    go_silent();
  }

  void go_silent() {
    if (silent_ || closed_ || closing_) return;
    silent_ = true;
    logger().info("{}: silent from now on (connection kept open)", name_);
    // A write under way finishes first (a cut frame would tell the client something).
    if (!writing_) stop_reading();
  }

  // Beast answers pings (and closes) from inside a pending read: end that read, so that the
  // client's frames are left unanswered.
  void stop_reading() {
    // Runs at most once: either from go_silent(), or from written() when a write was under way at
    // that moment.
    if (reading_stopped_) return;
    reading_stopped_ = true;
    boost::system::error_code ignored;
    // Cancels every operation pending on the socket, writes included, which is why it must not run
    // in the middle of one. The socket itself stays open.
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
    resume_.cancel();
  }

  // Reads and drops whatever the client still sends, below TLS and WebSocket, only to learn
  // when it goes.
  asio::awaitable<void> discard_until_gone() {
    // The contents are never looked at. Reading on keeps the client's sends from stalling, and its
    // close frame is swallowed unanswered; only the end of the TCP stream or an error gets out of
    // the loop.
    std::array<char, 4096> sink;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    while (true) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) continue;  // stop_reading came late
      if (ec) {
        finish(ec);
        co_return;
      }
    }
  }

  void finish(const boost::system::error_code& ec) {
    // Must come before the cancel, so that a waiter in next_text() wakes to find the connection
    // closed. Callers return right after finish(), so the "end" event is recorded once.
    closed_ = true;
    wake_.cancel();
    std::string why;
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      why = reason.code == websocket::close_code::none
                ? std::string("close frame without status code")
                : fmt::format("close frame with code {}", static_cast<unsigned>(reason.code));
    } else {
      why = ec.message();
    }
    logger().info("{}: connection ended: {}", name_, why);
    if (shared_->recorder) shared_->recorder->event(id_, "end", why);
  }

  std::shared_ptr<ServerShared> shared_;
  std::uint64_t id_;
  std::string name_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer wake_;    // rung when a text arrives or the connection ends
  asio::steady_timer resume_;  // rung when reading is released
  // Client texts in order of arrival, pushed by read_loop() and popped by next_text().
  std::deque<std::string> texts_;
  bool closed_ = false;
  bool closing_ = false;  // the simulator's close handshake has begun
  bool writing_ = false;
  bool silence_armed_ = false;
  bool silent_ = false;
  bool reading_stopped_ = false;
  bool hold_ = false;
  // A text has been read since the current hold began.
  bool held_text_seen_ = false;
  // Buffer of the batch being written; it must stay unchanged until that write completes.
  std::string frames_;
};

}  // namespace ladderline::relay_sim
