/*
 * Serves QUIC on one UDP socket with ngtcp2 and GnuTLS. The Endpoint finds a packet's Session by
 * destination connection id, or creates one for a client's first packet. The Session feeds the
 * packet to ngtcp2, whose callbacks queue control lines and report ids, acknowledgements and
 * credit. For each session one coroutine runs the handler and another follows ngtcp2's timer. An
 * endpoint and its sessions share one strand, so they need no locks, but state can change across
 * any `co_await`. An ended session is unrouted and cannot be revived; a silent one accepts sends
 * without putting them on the wire.
 */
#include "quic_server.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ladderline/log.hpp"
#include "ladderline/quic_common.hpp"

namespace ladderline::relay_sim {

namespace {

using udp = asio::ip::udp;

using quic_common::fill_random;
using quic_common::kCidLength;
using quic_common::now_ts;

// Our idle timeout, announced to every client: a silent connection is forgotten once its
// client has been quiet this long.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// New connections a hanging endpoint remembers having logged; past that it starts again.
constexpr std::size_t kMaxHungLogged = 4096;

spdlog::logger& logger() {
  return log::logger("relay_sim");
}

// Connection ids are binary and may contain zero bytes, so the key is built from pointer and
// length.
std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A wake-up for one coroutine on the strand: `notify` completes a pending `wait`.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(executor) {}
  // A notify with nobody waiting is not remembered, so callers test their condition first and wait
  // in a loop. On one strand nothing can happen between the test and the wait. There is room for
  // one waiter: a second `wait` would set a new expiry and thereby wake the first.
  void notify() { timer_.cancel(); }
  // Returns after a notify or at `deadline`.
  asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    timer_.expires_at(deadline);
    // `as_tuple` turns the cancellation by `notify` into a returned value; otherwise each wake-up
    // would throw.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
};

class Endpoint;

class Session final : public QuicSession, public std::enable_shared_from_this<Session> {
 public:
  Session(Endpoint& endpoint, asio::any_io_executor executor, std::string name,
          udp::endpoint remote)
      : endpoint_(&endpoint),
        executor_(executor),
        name_(std::move(name)),
        remote_(remote),
        timer_(executor),
        signal_(executor) {}
  ~Session() override {
    // Null when `init` did not get as far as creating the connection. Members are destroyed after
    // this body, so the TLS session outlives the connection that uses it.
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  }

  std::expected<void, std::string> init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                                        gnutls_certificate_credentials_t credentials);

  const std::string& name() const override { return name_; }
  asio::awaitable<ClientEvent> next_line(Clock::time_point deadline) override;
  asio::awaitable<bool> send_control(std::string bytes, bool finish) override;
  asio::awaitable<bool> send_datagram(std::string payload) override;
  asio::awaitable<bool> send_stream(std::string bytes, bool finish) override;
  asio::awaitable<bool> send_streams(std::vector<std::string> messages, bool newest_first) override;
  std::uint64_t stream_bytes_sent() const override { return tx_.bytes_sent(); }
  // Covers the client's limits on new streams and on the connection's total data. A send held back
  // by congestion control or by a single stream's limit does not count.
  bool waiting_for_credit() const override {
    if (ended_ || silent_) return false;
    return waiting_for_stream_id_ || (tx_.pending() && ngtcp2_conn_get_max_data_left(conn_) == 0);
  }
  void close(std::uint64_t code, std::string_view reason) override;
  void drop() override { end(); }
  std::optional<std::string> peer_close() const override { return peer_close_; }
  void observe_lines(std::function<void(std::string_view)> observer) override {
    line_observer_ = std::move(observer);
  }
  void go_silent() override;
  bool silent() const override { return silent_; }

  void on_packet(const std::uint8_t* data, std::size_t size);
  void flush(quic_common::SendStreams::Order order = quic_common::SendStreams::Order::OldestFirst);
  asio::awaitable<void> follow_expiry(std::shared_ptr<Session> self);
  bool ended() const { return ended_; }
  ngtcp2_conn* conn() const { return conn_; }

  // ngtcp2 callbacks
  void on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t size, bool fin);
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  void on_stream_close(std::int64_t id) { tx_.erase(id); }
  void on_progress() { signal_.notify(); }
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t size);
  void on_retire_cid(const ngtcp2_cid* cid);

 private:
  void send_packet(const std::uint8_t* data, std::size_t size);
  asio::awaitable<void> wait_for_stream_id();
  void fail(int liberr);
  void end();
  // A packet ngtcp2 is still filling must be finished before anything else touches the
  // connection (reading a packet, a timeout, a close): ngtcp2 asserts on that.
  void finish_packet_later() {
    packet_open_ = true;
    // One posted flush serves all datagrams written before it runs, which is how a burst comes to
    // share packets. The captured shared pointer keeps the session alive until then.
    if (finish_posted_) return;
    finish_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      self->finish_posted_ = false;
      self->finish_packet();
    });
  }
  // This can end the session, because `flush` reports errors through `fail`.
  void finish_packet() {
    if (packet_open_) flush();
  }
  // Setting a new expiry cancels the pending wait in `follow_expiry`, which wakes, looks at the
  // state again and waits for the new time. Once the session is silent ngtcp2's timers no longer
  // count, only the time since the client was last heard.
  void rearm_timer() {
    if (ended_) return;
    if (silent_) {
      timer_.expires_at(last_heard_ + kIdleTimeout);
    } else {
      timer_.expires_at(quic_common::to_time_point(ngtcp2_conn_get_expiry(conn_)));
    }
  }

  Endpoint* endpoint_;
  asio::any_io_executor executor_;
  std::string name_;
  udp::endpoint remote_;
  asio::steady_timer timer_;
  Signal signal_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  quic_common::TlsSession session_;
  ngtcp2_path_storage path_{};
  bool ended_ = false;
  bool silent_ = false;
  Clock::time_point last_heard_;  // the client's last packet, once silent
  std::function<void(std::string_view)> line_observer_;
  std::optional<std::string> peer_close_;
  std::vector<std::string> cids_;  // every id the endpoint routes to this connection

  // -1 until the client opens its first bidirectional stream; `send_control` waits for that.
  std::int64_t control_id_ = -1;
  // Received text that has no line feed yet.
  std::string control_rx_;
  std::deque<std::string> lines_;
  bool control_finished_ = false;
  quic_common::SendStreams tx_;
  bool waiting_for_stream_id_ = false;
  std::uint64_t next_datagram_id_ = 0;
  // Every packet is built here: one that ngtcp2 is still filling (WRITE_MORE) stays in it
  // until the next write call finishes it.
  std::array<std::uint8_t, quic_common::kPacketBuffer> packet_;
  bool finish_posted_ = false;
  bool packet_open_ = false;
};

class Endpoint final : public QuicServer, public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::any_io_executor strand, QuicHandler handler)
      : strand_(strand), socket_(strand), handler_(std::move(handler)) {}

  std::expected<void, std::string> init(const QuicServerOptions& options);
  std::uint16_t port() const override { return local_.port(); }
  const asio::any_io_executor& strand() const { return strand_; }
  void stop() override {
    // Posted, so the work runs on the strand whichever thread calls `stop`. `self` keeps the
    // endpoint alive until it has run.
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      const auto sessions = self->sessions_;  // dropping one unroutes it
      // A session routed under several ids comes up several times; the later drops return at once
      // because it has already ended.
      for (const auto& [cid, session] : sessions) session->drop();
    });
  }

  asio::awaitable<void> read_packets(std::shared_ptr<Endpoint> self);
  void send(const udp::endpoint& remote, const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ignored;
    // A failed send is treated like a packet lost on the way: QUIC sends stream data again when no
    // acknowledgement comes.
    socket_.send_to(asio::buffer(data, size), remote, 0, ignored);
  }
  void route(const std::string& cid, std::shared_ptr<Session> session) {
    sessions_[cid] = std::move(session);
  }
  void unroute(const std::string& cid) { sessions_.erase(cid); }

 private:
  void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& remote);

  asio::any_io_executor strand_;
  udp::socket socket_;
  udp::endpoint local_;
  QuicHandler handler_;
  quic_common::TlsCredentials credentials_;
  // Several ids lead to the same session. These entries own it together with its coroutines, so
  // unrouting can release the last reference.
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::uint64_t next_conn_ = 1;
  bool stopped_ = false;
  bool hang_connect_ = false;
  std::unordered_set<std::string> hung_;  // first destination ids of the hung connections
};

// --- callbacks ---

Session& session_of(void* user_data) {
  // `user_data` is the `this` that `init` gave to ngtcp2. It stays valid because the session
  // deletes the connection in its own destructor.
  return *static_cast<Session*>(user_data);
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
               void* user_data) {
  return session_of(user_data).on_new_cid(cid, token, size);
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  session_of(user_data).on_retire_cid(cid);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t size, void* user_data, void*) {
  session_of(user_data).on_stream_data(id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
             void* user_data, void*) {
  session_of(user_data).on_acked(id, offset, size);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                    void*) {
  session_of(user_data).on_stream_close(id);
  return 0;
}

// Credit callbacks only wake the waiting coroutine. ngtcp2 does not allow packets to be written
// from inside its callbacks, and cancelling a timer queues the waiter instead of running it here.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  session_of(user_data).on_progress();
  return 0;
}

int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  session_of(user_data).on_progress();
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Session*>(ref->user_data)->conn();
}

// --- session ---

std::expected<void, std::string> Session::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                                               gnutls_certificate_credentials_t credentials) {
  // The TLS glue finds the connection through this reference, which points at the session itself,
  // so a Session must keep its address.
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  auto session =
      quic_common::start_tls_session(quic_common::Role::Server, credentials, kQuicAlpn, conn_ref_);
  if (!session) return std::unexpected(std::move(session.error()));
  session_ = std::move(*session);

  // The path must be the one every packet of this connection arrives on.
  ngtcp2_path_storage_init(&path_, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);

  auto callbacks = quic_common::callbacks_for(quic_common::Role::Server);
  callbacks.get_new_connection_id = new_cid_cb;
  callbacks.remove_connection_id = remove_cid_cb;
  callbacks.recv_stream_data = recv_stream_data_cb;
  callbacks.acked_stream_data_offset = acked_cb;
  callbacks.stream_close = stream_close_cb;
  callbacks.extend_max_local_streams_uni = extend_streams_cb;
  callbacks.extend_max_stream_data = extend_stream_data_cb;

  const auto settings = quic_common::default_settings();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // A control stream may have 256 KiB in flight and the connection 1 MiB; `on_stream_data` hands
  // the credit back as data arrives. The limit on client-opened unidirectional streams stays at
  // its default of zero.
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = 4;
  // ngtcp2 counts in nanoseconds: 30 becomes 30,000,000,000.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(kIdleTimeout.count()) * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65'535;
  // QUIC has the server repeat the client's first destination id in its transport parameters, and
  // the client ends the handshake if it does not match.
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  // Packets after the handshake do not carry the length of the id. `Endpoint::on_packet` assumes
  // kCidLength, so our ids must have exactly that length.
  scid.datalen = kCidLength;
  fill_random(scid.data, kCidLength);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    // Keeps the destructor from deleting a connection that was never created.
    conn_ = nullptr;
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  // Packets reach this connection by the client's first destination id and by ours.
  cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  cids_.push_back(cid_key(scid.data, scid.datalen));
  // `shared_from_this` needs an owning shared pointer, so this cannot move into the constructor.
  // It comes last so that a session whose setup failed is never routed.
  for (const auto& cid : cids_) endpoint_->route(cid, shared_from_this());
  return {};
}

// The id is routed before ngtcp2 announces it, because the client may switch to it as soon as it
// learns of it.
int Session::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t size) {
  quic_common::new_connection_id(*cid, token, size);
  cids_.push_back(cid_key(cid->data, size));
  endpoint_->route(cids_.back(), shared_from_this());
  return 0;
}

void Session::on_retire_cid(const ngtcp2_cid* cid) {
  const auto key = cid_key(cid->data, cid->datalen);
  std::erase(cids_, key);
  endpoint_->unroute(key);
}

void Session::on_packet(const std::uint8_t* data, std::size_t size) {
  if (ended_) return;
  // Nothing is read or acknowledged any more. The arrival time is all that is kept, and it
  // postpones the idle timeout.
  if (silent_) {
    last_heard_ = Clock::now();
    return;
  }
  finish_packet();
  ngtcp2_pkt_info pi{};
  // The callbacks run inside this call, so new lines, acknowledgements and credit are in place
  // when `flush` writes the answer and `notify` wakes the handler.
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, size, now_ts()); rv != 0) {
    fail(rv);
    return;
  }
  flush();
  signal_.notify();
}

// The `self` parameter keeps the session alive for as long as this coroutine runs. `end` stops it
// by setting `ended_` and cancelling the timer.
asio::awaitable<void> Session::follow_expiry([[maybe_unused]] std::shared_ptr<Session> self) {
  rearm_timer();
  while (!ended_) {
    // The result is ignored because a cancelled wait can mean the end, the start of the silence or
    // just a new expiry. The checks below tell them apart.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended_) break;
    if (silent_) {
      if (Clock::now() - last_heard_ >= kIdleTimeout) {
        logger().info("{}: the client has been quiet for {} s: forgetting the connection", name_,
                      kIdleTimeout.count());
        end();
        break;
      }
      rearm_timer();
      continue;
    }
    finish_packet();
    // Finishing the packet can fail and end the session.
    if (ended_) break;
    const auto now = now_ts();
    // The wake-up may come from a changed timer, or the flush just above may have moved the
    // expiry, so ngtcp2 is only called when something is really due.
    if (ngtcp2_conn_get_expiry(conn_) > now) {
      rearm_timer();
      continue;
    }
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      fail(rv);
      break;
    }
    // Handling the expiry only updates ngtcp2's state; retransmissions and probes go out with this
    // flush.
    flush();
    signal_.notify();
  }
}

void Session::send_packet(const std::uint8_t* data, std::size_t size) {
  endpoint_->send(remote_, data, size);
}

void Session::flush(quic_common::SendStreams::Order order) {
  if (ended_ || silent_) return;
  packet_open_ = false;  // the writes below finish it
  const int rv = tx_.flush(
      conn_, &path_.path, packet_,
      [this](const std::uint8_t* data, std::size_t size) { send_packet(data, size); }, order);
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Writing packets changes ngtcp2's next deadline, so the timer is set again after each flush.
  rearm_timer();
}

void Session::fail(int liberr) {
  if (ended_) return;
  // Decides whether the client is told of the error with a close packet. That has to happen before
  // `end`, which takes the session off the routes.
  if (quic_common::announce_failure(liberr)) {
    quic_common::send_connection_close(
        conn_, &path_.path, quic_common::close_error_for(conn_, liberr),
        [this](const std::uint8_t* data, std::size_t size) { send_packet(data, size); });
  }
  // ngtcp2 reports DRAINING after the client's close has arrived. The reason is not
  // null-terminated, so its length is passed along. `peer_close_` is set before `end` wakes the
  // handler, which may read it.
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    peer_close_ =
        fmt::format("code {}: {}", ccerr.error_code,
                    std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen));
    logger().info("{}: closed by the client ({})", name_, *peer_close_);
  } else {
    logger().info("{}: ended ({})", name_, ngtcp2_strerror(liberr));
  }
  end();
}

void Session::close(std::uint64_t code, std::string_view reason) {
  if (ended_ || silent_) return;
  // Datagrams still waiting in an open packet go out ahead of the close. If that fails the session
  // has already ended and there is nothing left to close.
  finish_packet();
  if (ended_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  quic_common::send_connection_close(
      conn_, &path_.path, ccerr,
      [this](const std::uint8_t* data, std::size_t size) { send_packet(data, size); });
  // The session does not linger after its close: later packets from the client on this connection
  // find no route.
  end();
}

void Session::go_silent() {
  if (ended_ || silent_) return;
  finish_packet();  // datagrams handed over before the silence still go
  if (ended_) return;
  // Set only after the flush above, since `flush` does nothing once this is true.
  silent_ = true;
  last_heard_ = Clock::now();
  logger().info("{}: silent from now on (connection kept open)", name_);
  // Replaces ngtcp2's deadline with the idle limit, so `follow_expiry` now waits 30 s from the
  // client's last packet.
  rearm_timer();
  signal_.notify();  // a send waiting for room answers now
}

// Every way a session can end comes through here, and repeated calls do nothing. `ended_` is set
// before the wake-ups so that the coroutines see it when they resume. The ngtcp2 connection itself
// is kept until the destructor.
void Session::end() {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  signal_.notify();
  auto self = shared_from_this();  // the routes may hold the last references
  for (const auto& cid : cids_) endpoint_->unroute(cid);
  cids_.clear();
}

// The low two bits of a stream id tell who opened it and its kind: 0, 4 and 8 are bidirectional
// streams opened by the client, 2 is a unidirectional one.
void Session::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t size,
                             bool fin) {
  // The first bidirectional stream the client opens is the control stream; anything else is
  // not part of the protocol and is consumed unread.
  if (control_id_ < 0 && (id & 0x3) == 0) control_id_ = id;
  // Credit is given back at once, for ignored streams too. Otherwise the client would stall after
  // sending 1 MiB in total.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, size);
  ngtcp2_conn_extend_max_offset(conn_, size);
  if (id != control_id_) return;
  control_rx_.append(reinterpret_cast<const char*>(data), size);
  // A chunk may hold several lines or part of one: "ab", a line feed and "cd" queue "ab" and leave
  // "cd" waiting for the next chunk.
  for (auto end = control_rx_.find('\n'); end != std::string::npos; end = control_rx_.find('\n')) {
    lines_.push_back(control_rx_.substr(0, end));
    control_rx_.erase(0, end + 1);
    // Called on arrival, whether or not anyone reads the line. The view points into the queue and
    // is only good for the duration of the call.
    if (line_observer_) line_observer_(lines_.back());
  }
  if (fin) control_finished_ = true;
  signal_.notify();
}

void Session::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  tx_.on_acked(id, offset, size);
}

// Queued lines come before the end and the deadline, so what a client wrote just before closing is
// still delivered.
asio::awaitable<ClientEvent> Session::next_line(Clock::time_point deadline) {
  for (;;) {
    if (!lines_.empty()) {
      auto line = std::move(lines_.front());
      lines_.pop_front();
      co_return line;
    }
    if (ended_ || control_finished_) co_return Closed{};
    if (Clock::now() >= deadline) co_return Timeout{};
    co_await signal_.wait(deadline);
  }
}

asio::awaitable<bool> Session::send_control(std::string bytes, bool finish) {
  // The reply goes on the client's control stream; wait for it to exist.
  while (control_id_ < 0 && !ended_ && !silent_) co_await signal_.wait();
  // Tested before `silent_`, so a silent connection that has since been forgotten reports false.
  if (ended_) co_return false;
  if (silent_) co_return true;
  tx_.append(control_id_, std::move(bytes), finish);
  flush();
  // The flush can fail and end the session, so the result is read afterwards.
  co_return !ended_;
}

// False for an oversized payload does not mean that the connection has ended; `send_message`
// avoids that case by choosing a stream.
asio::awaitable<bool> Session::send_datagram(std::string payload) {
  if (payload.size() > kMaxDatagramPayload) {
    logger().warn("{}: datagram of {} bytes is too large", name_, payload.size());
    co_return false;
  }
  // Each turn offers the same payload again until ngtcp2 takes it. The wait at the end is capped
  // at 50 ms, so a retry comes even without a notify.
  for (;;) {
    if (ended_) co_return false;
    if (silent_) co_return true;
    ngtcp2_vec data{reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()};
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    // MORE lets consecutive datagrams share a packet; the packet is finished by the next
    // write that does not fit it, or by the flush posted here.
    const auto written = ngtcp2_conn_writev_datagram(
        conn_, &path_.path, &pi, packet_.data(), packet_.size(), &accepted,
        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_, &data, 1, now_ts());
    // The datagram is in the packet, but the packet has room left and is not ready to send. The
    // next write or the posted flush completes it.
    if (written == NGTCP2_ERR_WRITE_MORE) {
      ++next_datagram_id_;
      finish_packet_later();
      co_return true;
    }
    if (written < 0) {
      fail(static_cast<int>(written));
      co_return false;
    }
    // A finished packet must go out even when it did not take this datagram, for example when
    // earlier ones filled it. In that case `accepted` stays 0 and the loop tries again straight
    // away.
    if (written > 0) send_packet(packet_.data(), static_cast<std::size_t>(written));
    if (accepted != 0) {
      ++next_datagram_id_;
      rearm_timer();
      co_return true;
    }
    // Held back by congestion control (or the packet went to other frames): wait for ACKs.
    if (written == 0) co_await signal_.wait(Clock::now() + std::chrono::milliseconds(50));
  }
}

asio::awaitable<bool> Session::send_stream(std::string bytes, bool finish) {
  std::int64_t id = -1;
  for (;;) {
    if (ended_) co_return false;
    if (silent_) co_return true;
    // Running out of stream ids is the one error that is waited out; any other ends the
    // connection.
    const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      fail(rv);
      co_return false;
    }
    co_await wait_for_stream_id();
  }
  tx_.append(id, std::move(bytes), finish);
  flush();
  // True means that the bytes are queued and the connection is up, not that the client has
  // received them.
  co_return !ended_;
}

asio::awaitable<bool> Session::send_streams(std::vector<std::string> messages, bool newest_first) {
  using Order = quic_common::SendStreams::Order;
  // Index of the first message without a stream. With 150 messages and room for 100 streams, the
  // first pass opens 100 and flushes them, and the other 50 follow as the client grants more.
  std::size_t next = 0;
  while (next < messages.size()) {
    if (ended_) co_return false;
    if (silent_) co_return true;
    std::size_t opened = 0;
    for (; next < messages.size(); ++next, ++opened) {
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
      if (rv != 0) {
        fail(rv);
        co_return false;
      }
      // A message is moved only once its stream is open, so one that was blocked is still intact
      // for the next pass.
      tx_.append(id, std::move(messages[next]), true);
    }
    if (opened == 0) {
      co_await wait_for_stream_id();
      continue;
    }
    flush(newest_first ? Order::NewestFirst : Order::OldestFirst);
  }
  co_return !ended_;
}

asio::awaitable<void> Session::wait_for_stream_id() {
  // The client lets more streams open as it finishes old ones.
  waiting_for_stream_id_ = true;
  // Any notify ends this wait, not only new stream credit, so callers try to open a stream again
  // and may come back here.
  co_await signal_.wait();
  waiting_for_stream_id_ = false;
}

// --- endpoint ---

std::expected<void, std::string> Endpoint::init(const QuicServerOptions& options) {
  if (options.tls_cert.empty() || options.tls_key.empty()) {
    return std::unexpected(std::string("QUIC needs --tls-cert and --tls-key"));
  }
  hang_connect_ = options.hang_connect;
  auto credentials = quic_common::allocate_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  credentials_ = std::move(*credentials);
  if (int rv = gnutls_certificate_set_x509_key_file(credentials_.get(), options.tls_cert.c_str(),
                                                    options.tls_key.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0) {
    return std::unexpected(fmt::format("cannot load certificate {} and key {}: {}",
                                       options.tls_cert, options.tls_key, gnutls_strerror(rv)));
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.bind, ec);
  if (ec)
    return std::unexpected(fmt::format("invalid bind address {}: {}", options.bind, ec.message()));
  const udp::endpoint wanted(address, options.port);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error. Asking the
  // socket for its endpoint gives the real port when port 0 was requested.
  socket_.open(wanted.protocol(), ec);
  if (!ec) socket_.bind(wanted, ec);
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot bind UDP {}:{}: {}", options.bind, options.port, ec.message()));
  return {};
}

asio::awaitable<void> Endpoint::read_packets([[maybe_unused]] std::shared_ptr<Endpoint> self) {
  // Large enough for any UDP payload, so no packet is cut short.
  std::vector<std::uint8_t> buffer(65'536);
  udp::endpoint remote;
  while (!stopped_) {
    auto [ec, size] = co_await socket_.async_receive_from(asio::buffer(buffer), remote,
                                                          asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;  // e.g. an ICMP echo of a packet to a client that is gone
    }
    on_packet(buffer.data(), size, remote);
  }
}

void Endpoint::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& remote) {
  ngtcp2_version_cid vc;
  // The length passed here is used for packets that do not state the length of their id. What
  // cannot be decoded is dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return;
  if (auto it = sessions_.find(cid_key(vc.dcid, vc.dcidlen)); it != sessions_.end()) {
    auto session = it->second;  // may unroute itself while handling the packet
    session->on_packet(data, size);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;  // not a new connection's Initial
  if (hang_connect_) {
    // The client sends its Initial again and again: log each connection once.
    if (hung_.size() >= kMaxHungLogged) hung_.clear();
    // `second` is true only for an id that was not in the set, so repeated packets of one attempt
    // add no log line.
    if (hung_.insert(cid_key(hd.dcid.data, hd.dcid.datalen)).second) {
      logger().info("quic conn {} from {}:{}: hanging, the handshake gets no answer", next_conn_++,
                    remote.address().to_string(), remote.port());
    }
    return;
  }
  auto name = fmt::format("quic conn {} from {}:{}", next_conn_++, remote.address().to_string(),
                          remote.port());
  auto session = std::make_shared<Session>(*this, strand_, std::move(name), remote);
  if (auto ready = session->init(hd, local_, credentials_.get()); !ready) {
    logger().warn("QUIC connection refused: {}", ready.error());
    session->drop();
    return;
  }
  logger().info("{}: open", session->name());
  auto ignore = [](const std::exception_ptr&) {};
  asio::co_spawn(strand_, session->follow_expiry(session), ignore);
  // An exception from the handler reaches only this completion function and would otherwise go
  // unnoticed. The end of the handler does not end the session: unless it was closed or dropped,
  // it lives on until the client closes or a timeout ends it.
  asio::co_spawn(strand_, handler_(session),
                 [name = session->name()](const std::exception_ptr& failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     logger().error("{}: handler failed: {}", name, e.what());
                   }
                 });
  // The first packet is handed over only now that the session is routed; it starts the handshake.
  session->on_packet(data, size);
}

}  // namespace

std::expected<std::shared_ptr<QuicServer>, std::string> start_quic_endpoint(
    asio::any_io_executor executor, const QuicServerOptions& options, QuicHandler handler) {
  // One strand for the endpoint and all its sessions, even when several threads run the
  // io_context.
  auto endpoint = std::make_shared<Endpoint>(asio::make_strand(executor), std::move(handler));
  if (auto ready = endpoint->init(options); !ready)
    return std::unexpected(std::move(ready.error()));
  // The reading coroutine holds its own reference, so the endpoint keeps serving until `stop` even
  // if the caller lets go of the returned pointer.
  asio::co_spawn(endpoint->strand(), endpoint->read_packets(endpoint),
                 [](const std::exception_ptr&) {});
  return endpoint;
}

// Puts the length in front as four bytes, highest first: 300 bytes give 00 00 01 2C. The payload
// must be shorter than 4 GiB, because the length is cut to 32 bits.
std::string length_prefixed(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

// A payload of exactly the limit still goes as a datagram. A larger one gets a stream of its own,
// where the prefix tells the reader how long the message is.
asio::awaitable<bool> send_message(QuicSession& session, std::string payload) {
  if (payload.size() <= kMaxDatagramPayload)
    co_return co_await session.send_datagram(std::move(payload));
  std::string framed = length_prefixed(payload);
  co_return co_await session.send_stream(std::move(framed));
}

}  // namespace ladderline::relay_sim
