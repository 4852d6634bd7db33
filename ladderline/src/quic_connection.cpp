#include "quic_connection.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ladderline/log.hpp"
#include "ladderline/quic_client.hpp"

namespace ladderline::quic_client::detail {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "tidewell-l2";
using quic_common::fill_random;
using quic_common::kCidLength;
using quic_common::now_ts;
using quic_common::to_time_point;

using SharedCredentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// The roots every connection trusts. Loading the system's store parses a hundred-odd
// certificates, which a reconnect storm would repeat on every attempt, churning the heap; GnuTLS
// lets sessions on any thread share credentials that are no longer modified, so the process
// keeps one set, rebuilt only when SSL_CERT_FILE names another file.
std::expected<SharedCredentials, std::string> client_credentials() {
  static std::mutex mutex;
  static SharedCredentials cached;
  static std::string cached_file;
  const char* env = std::getenv("SSL_CERT_FILE");
  std::string file = env != nullptr ? env : "";
  const std::lock_guard lock(mutex);
  if (cached && cached_file == file) return cached;

  auto credentials = quic_common::allocate_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  if (int rv = gnutls_certificate_set_x509_system_trust(credentials->get()); rv < 0)
    return std::unexpected(std::string(gnutls_strerror(rv)));
  // GnuTLS's system trust does not read SSL_CERT_FILE; OpenSSL (the WebSocket client) does.
  // Loading it here makes both transports trust the same roots.
  if (!file.empty()) {
    if (int rv = gnutls_certificate_set_x509_trust_file(credentials->get(), file.c_str(),
                                                        GNUTLS_X509_FMT_PEM);
        rv < 0) {
      return std::unexpected(
          fmt::format("cannot load SSL_CERT_FILE {}: {}", file, gnutls_strerror(rv)));
    }
  }
  cached = SharedCredentials(std::move(*credentials));
  cached_file = std::move(file);
  return cached;
}

// Transport settings of every connection.
constexpr ngtcp2_duration kIdleTimeout = 30'000 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kInitialRtt = 333 * NGTCP2_MILLISECONDS;
constexpr std::uint64_t kPeerStreams = 100;
constexpr std::uint64_t kStreamWindow = 1'250'000;
// Room for stream bytes the receive loop has not taken yet, on all streams together: credit
// goes back as bytes are taken, so the window never grows past this.
constexpr std::uint64_t kConnectionWindow = kMaxBufferedStreamBytes;
constexpr std::size_t kDatagramReceiveBuffer = 1'250'000;
constexpr std::uint64_t kMaxDatagramFrame = 65'535;
constexpr std::size_t kMaxPmtudPayload = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;  // 1,452
// The socket's receive buffer. Datagrams are never sent again, so what overflows it is gone:
// the default (~200 KB, ~90 full packets) lasts ~1 ms at a million messages a second, less
// than a runtime thread can be kept from running on a loaded machine. The kernel caps the
// request at net.core.rmem_max (and doubles what it grants, for its own bookkeeping).
constexpr int kSocketReceiveBuffer = 2 * 1024 * 1024;
// recvmmsg calls (of up to 32 datagrams or GRO trains each) between two flushes; then the
// reader lets other work on its thread run, and ACKs go out.
constexpr std::size_t kReadCallsPerPass = 4;

Connection& self_of(void* user_data) {
  return *static_cast<Connection*>(user_data);
}

bool server_uni(std::int64_t id) {
  return (id & 0x3) == 0x3;
}
bool server_initiated(std::int64_t id) {
  return (id & 0x1) == 0x1;
}

// Marks in ngtcp2's per-stream user data of a server-initiated stream, so that the mark lives
// exactly as long as ngtcp2's stream: announced through the stream-open callback, or met
// first in its data (opened implicitly, and never announced).
char announced_mark;
char implicit_mark;

// --- ngtcp2 callbacks: trampolines into the connection ---

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  quic_common::new_connection_id(*cid, token, cidlen);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto& self = self_of(user_data);
  self.on_handshake_completed();
  return self.alpn_failure() ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                     void* user_data) {
  self_of(user_data).on_datagram(data, size);
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  self_of(user_data).on_stream_open(id);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t size, void* user_data,
                        void* stream_user_data) {
  self_of(user_data).on_stream_data(id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0,
                                    stream_user_data != nullptr);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data,
                    void*) {
  self_of(user_data).on_stream_reset(id);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                    void* stream_user_data) {
  self_of(user_data).on_stream_close(id, stream_user_data == &announced_mark);
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
             void* user_data, void*) {
  self_of(user_data).on_acked(id, offset, size);
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn();
}

std::string peer_close_text(const ngtcp2_connection_close_error& ccerr) {
  const std::string_view reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = fmt::format("closed by peer: {}", ccerr.error_code);
  } else if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR &&
             ccerr.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    const auto alert =
        static_cast<gnutls_alert_description_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_strname(alert);
    text = fmt::format("aborted by peer: TLS alert {}", name != nullptr ? name : "unknown");
  } else {
    text = fmt::format("aborted by peer: transport error {:#x}", ccerr.error_code);
  }
  // The relay's own words end up in the log and the window: cleaned and bounded.
  if (!reason.empty()) text += fmt::format(" ({})", log::peer_text(reason));
  return text;
}

}  // namespace

struct Connection::Tls {
  // The session is declared after the credentials it uses, so that it goes first.
  SharedCredentials credentials;
  quic_common::TlsSession session;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage path{};
};

Connection::Connection(asio::any_io_executor executor, const runtime::Doorbell& bell)
    : executor_(executor),
      bell_(bell.bell()),
      socket_(executor),
      timer_(executor),
      tls_(std::make_unique<Tls>()) {}

Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::start(
    asio::any_io_executor executor, const ServerTarget& target, const runtime::Doorbell& bell) {
  std::shared_ptr<Connection> self(new Connection(executor, bell));
  if (auto ready = self->init(target); !ready) return std::unexpected(std::move(ready.error()));
  auto ignore = [](const std::exception_ptr&) {};
  asio::co_spawn(executor, self->read_packets(self), ignore);
  asio::co_spawn(executor, self->follow_expiry(self), ignore);
  self->flush();
  return self;
}

std::expected<void, std::string> Connection::init(const ServerTarget& target) {
  using udp = asio::ip::udp;
  boost::system::error_code ec;
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Connected, so that the kernel filters other senders and the local address is known.
  if (!ec) socket_.connect(target.address, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  // Best effort: a smaller buffer still works, it only drops sooner under a burst.
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBuffer), ec);
  reader_ = std::make_unique<udp_batch::Reader>(socket_.native_handle());
  const auto local = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());

  auto& tls = *tls_;
  const auto gnutls_failure = [](int rv) {
    return std::unexpected(std::string(gnutls_strerror(rv)));
  };
  auto credentials = client_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  tls.credentials = std::move(*credentials);
  tls.conn_ref.get_conn = get_conn_cb;
  tls.conn_ref.user_data = this;
  auto session = quic_common::start_tls_session(quic_common::Role::Client, tls.credentials.get(),
                                                kAlpn, tls.conn_ref);
  if (!session) return std::unexpected(std::move(session.error()));
  tls.session = std::move(*session);
  // RFC 6066 allows only host names in the server-name extension; an address is still the
  // name the certificate must carry (as an IP address entry).
  if (target.name_is_host) {
    if (int rv = gnutls_server_name_set(tls.session.get(), GNUTLS_NAME_DNS, target.name.data(),
                                        target.name.size());
        rv != 0) {
      return gnutls_failure(rv);
    }
  }
  gnutls_session_set_verify_cert(tls.session.get(), target.name.c_str(), 0);

  ngtcp2_path_storage_init(&tls.path, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           target.address.data(),
                           static_cast<ngtcp2_socklen>(target.address.size()), nullptr);

  auto callbacks = quic_common::callbacks_for(quic_common::Role::Client);
  callbacks.get_new_connection_id = new_cid_cb;
  callbacks.handshake_completed = handshake_completed_cb;
  callbacks.recv_datagram = recv_datagram_cb;
  callbacks.stream_open = stream_open_cb;
  callbacks.recv_stream_data = recv_stream_data_cb;
  callbacks.stream_reset = stream_reset_cb;
  callbacks.stream_close = stream_close_cb;
  callbacks.acked_stream_data_offset = acked_cb;

  auto settings = quic_common::default_settings();
  settings.initial_rtt = kInitialRtt;
  // Packets start at 1,200 bytes (ngtcp2's fixed initial and minimum size); path MTU
  // discovery may raise them to this bound. ngtcp2 0.12 has no initial-window setting: it
  // derives CUBIC's first window from this bound (10 × 1,452 = 14,520 bytes, not 12,000).
  // Only a bound of 1,200 would give 12,000, at the price of no discovery; the client sends
  // little but control lines and ACKs, so discovery is kept.
  settings.max_tx_udp_payload_size = kMaxPmtudPayload;
  settings.no_pmtud = 0;
  settings.max_stream_window = kStreamWindow;
  settings.max_window = kConnectionWindow;
  // A handshake without an answer ends by the idle timeout, as any silent connection.
  settings.handshake_timeout = UINT64_MAX;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kPeerStreams;
  params.initial_max_streams_uni = kPeerStreams;
  params.max_idle_timeout = kIdleTimeout;
  params.max_datagram_frame_size = kMaxDatagramFrame;

  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  fill_random(dcid.data, kCidLength);
  fill_random(scid.data, kCidLength);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &tls.path.path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls.session.get());
  return {};
}

// --- driver ---

asio::awaitable<void> Connection::read_packets([[maybe_unused]] std::shared_ptr<Connection> self) {
  while (!stopped_) {
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (ec) {
      lose(ec.message());
      break;
    }
    for (;;) {
      const auto pass = read_pass();
      if (stopped_) co_return;
      if (pass.error) {
        lose(pass.error.message());
        co_return;
      }
      flush();
      bell_->ring();
      if (pass.emptied) break;
      // Still more queued: let the thread's other work run before the next pass.
      co_await asio::post(executor_, asio::use_awaitable);
      if (stopped_) co_return;
    }
  }
}

udp_batch::Drained Connection::read_pass() {
  bool heard = false;
  const auto feed = [&](udp_batch::Datagram datagram) {
    if (stopped_) return;  // an earlier packet of the batch ended the connection
    if (!heard && health_) health_->heard(feed_health::Clock::now());
    heard = true;
    on_packet(datagram.data(), datagram.size());
  };
  return udp_batch::drain(
      [&]() -> std::expected<std::size_t, std::error_code> {
        if (stopped_) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        return reader_->read_batch(feed);
      },
      kReadCallsPerPass);
}

asio::awaitable<void> Connection::follow_expiry([[maybe_unused]] std::shared_ptr<Connection> self) {
  rearm_timer();
  while (!stopped_) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    const auto now = now_ts();
    if (ngtcp2_conn_get_expiry(conn_) > now) {
      rearm_timer();  // moved meanwhile, or woken early
      continue;
    }
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      fail(rv);
      break;
    }
    flush();
  }
}

void Connection::rearm_timer() {
  if (stopped_) return;
  timer_.expires_at(to_time_point(ngtcp2_conn_get_expiry(conn_)));
}

void Connection::on_packet(const std::uint8_t* data, std::size_t size) {
  ngtcp2_pkt_info pi{};
  if (int rv = ngtcp2_conn_read_pkt(conn_, &tls_->path.path, &pi, data, size, now_ts()); rv != 0)
    fail(rv);
}

void Connection::send_packet(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  // UDP may drop: a refused or full send is a lost packet, which QUIC recovers from.
  socket_.send(asio::buffer(data, size), 0, ec);
}

void Connection::flush() {
  if (stopped_) return;
  std::array<std::uint8_t, quic_common::kPacketBuffer> packet;
  const int rv =
      tx_.flush(conn_, &tls_->path.path, packet,
                [this](const std::uint8_t* data, std::size_t size) { send_packet(data, size); });
  if (rv != 0) {
    fail(rv);
    return;
  }
  rearm_timer();
}

void Connection::stop_driver() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  bell_->ring();
}

void Connection::lose(std::string why) {
  if (!failure_) failure_ = std::move(why);
  stop_driver();
}

std::string Connection::describe(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      return peer_close_text(ccerr);
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      return "timed out";
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return "handshake timed out";
    default:
      break;
  }
  if (alpn_failure_) return *alpn_failure_;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const unsigned status = gnutls_session_get_verify_cert_status(tls_->session.get());
    if (status != 0 && status != static_cast<unsigned>(-1)) {
      gnutls_datum_t text{};
      std::string out = "invalid peer certificate";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        out += fmt::format(": {}",
                           std::string_view(reinterpret_cast<const char*>(text.data), text.size));
        gnutls_free(text.data);
      }
      return out;
    }
    const char* alert = gnutls_alert_get_strname(
        static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
    return fmt::format("TLS handshake failed: {}", alert != nullptr ? alert : "unknown alert");
  }
  return ngtcp2_strerror(liberr);
}

void Connection::fail(int liberr) {
  if (stopped_) return;
  auto why = describe(liberr);
  if (quic_common::announce_failure(liberr)) {
    quic_common::send_connection_close(
        conn_, &tls_->path.path, quic_common::close_error_for(conn_, liberr),
        [this](const std::uint8_t* data, std::size_t size) { send_packet(data, size); });
  }
  lose(std::move(why));
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  if (stopped_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
        reason.size());
    quic_common::send_connection_close(
        conn_, &tls_->path.path, ccerr,
        [this](const std::uint8_t* data, std::size_t size) { send_packet(data, size); });
  }
  if (!failure_) failure_ = "closed";
  stop_driver();
}

// --- application side ---

std::expected<std::int64_t, std::string> Connection::open_bidi_stream() {
  if (failure_) return std::unexpected(*failure_);
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  rx_.emplace(id, RxStream{});
  tx_.append(id, {});
  return id;
}

std::expected<void, std::string> Connection::write(std::int64_t id, std::string bytes) {
  if (failure_) return std::unexpected(*failure_);
  if (!tx_.contains(id)) return std::unexpected(std::string("stream closed"));
  tx_.append(id, std::move(bytes));
  flush();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::optional<std::string> Connection::take_datagram() {
  if (datagrams_.empty()) return std::nullopt;
  auto datagram = std::move(datagrams_.front());
  datagrams_.pop_front();
  datagram_bytes_ -= datagram.size();
  return datagram;
}

std::optional<std::int64_t> Connection::accept_uni_stream() {
  if (new_streams_.empty()) return std::nullopt;
  const auto id = new_streams_.front();
  new_streams_.pop_front();
  return id;
}

std::size_t Connection::buffered(std::int64_t id) const {
  auto it = rx_.find(id);
  return it == rx_.end() ? 0 : it->second.data.size() - it->second.taken;
}

Connection::StreamState Connection::stream_state(std::int64_t id) const {
  auto it = rx_.find(id);
  if (it == rx_.end() || it->second.reset || failure_) return StreamState::Failed;
  return it->second.fin ? StreamState::Finished : StreamState::Open;
}

std::optional<std::string> Connection::take(std::int64_t id, std::size_t n) {
  auto it = rx_.find(id);
  if (it == rx_.end()) return std::nullopt;
  auto& stream = it->second;
  if (stream.data.size() - stream.taken < n) return std::nullopt;
  std::string out;
  if (stream.taken == 0 && stream.data.size() == n) {
    out = std::move(stream.data);
    stream.data.clear();
  } else {
    out = stream.data.substr(stream.taken, n);
    stream.taken += n;
    if (stream.taken == stream.data.size()) {
      stream.data.clear();
      stream.taken = 0;
    }
  }
  if (!stopped_) {
    // The room goes back only now that the bytes have left the buffer: the relay can never
    // have more waiting here than the windows.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    flush();
  }
  return out;
}

void Connection::drop_stream(std::int64_t id) {
  auto it = rx_.find(id);
  if (it == rx_.end()) return;
  const auto& stream = it->second;
  const bool closed = stream.fin || stream.reset;
  const std::size_t unread = stream.discard ? 0 : stream.data.size() - stream.taken;
  const bool give_back_id = server_uni(id) && stream.announced;
  rx_.erase(it);
  if (stopped_) return;
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  // The relay may open another stream once this one has left the buffer, not before (so
  // unread streams stay bounded too). ngtcp2 0.12 never closes a server stream that ended
  // with its data, so this cannot wait for the close callback. A stream ngtcp2 never announced
  // gets its credit back from ngtcp2 itself when it closes.
  if (give_back_id) ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  if (!closed) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  flush();
}

void Connection::discard_incoming(std::int64_t id) {
  auto it = rx_.find(id);
  if (it == rx_.end() || it->second.discard) return;
  auto& stream = it->second;
  const std::size_t unread = stream.data.size() - stream.taken;
  stream.data = std::string();
  stream.taken = 0;
  stream.discard = true;
  if (stopped_ || unread == 0) return;
  ngtcp2_conn_extend_max_offset(conn_, unread);
  flush();
}

// --- callbacks ---

void Connection::on_handshake_completed() {
  const unsigned char* expected = reinterpret_cast<const unsigned char*>(kAlpn.data());
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_->session.get(), &selected) != 0 ||
      selected.size != kAlpn.size() ||
      !std::equal(expected, expected + kAlpn.size(), selected.data)) {
    alpn_failure_ = "peer doesn't support any known protocol";
    return;
  }
  handshake_done_ = true;
  bell_->ring();
}

void Connection::on_datagram(const std::uint8_t* data, std::size_t size) {
  datagrams_.emplace_back(reinterpret_cast<const char*>(data), size);
  datagram_bytes_ += size;
  // Like a full receive buffer: the oldest datagrams give way.
  while (datagram_bytes_ > kDatagramReceiveBuffer && datagrams_.size() > 1) {
    datagram_bytes_ -= datagrams_.front().size();
    datagrams_.pop_front();
  }
  bell_->ring();
}

void Connection::on_stream_open(std::int64_t id) {
  if (!server_initiated(id)) return;
  ngtcp2_conn_set_stream_user_data(conn_, id, &announced_mark);
  accept_from_server(id, true);
}

void Connection::accept_from_server(std::int64_t id, bool announced) {
  // Only unidirectional streams carry messages. Nothing of a bidirectional stream the server
  // opens is kept: its window is never returned, so it stalls instead of filling memory.
  if (!server_uni(id)) return;
  RxStream stream;
  stream.announced = announced;
  rx_.emplace(id, std::move(stream));
  new_streams_.push_back(id);
  bell_->ring();
}

void Connection::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t size,
                                bool fin, bool marked) {
  if (!marked && server_initiated(id)) {
    // Opened implicitly (a later stream arrived first) and not announced by ngtcp2.
    ngtcp2_conn_set_stream_user_data(conn_, id, &implicit_mark);
    accept_from_server(id, false);
  }
  auto it = rx_.find(id);
  if (it == rx_.end() || it->second.discard) {
    // Dropped, or never kept: the bytes leave at once, and so their room comes back.
    ngtcp2_conn_extend_max_offset(conn_, size);
    return;
  }
  it->second.data.append(reinterpret_cast<const char*>(data), size);
  if (fin) it->second.fin = true;
  bell_->ring();
}

void Connection::on_stream_reset(std::int64_t id) {
  if (auto it = rx_.find(id); it != rx_.end()) it->second.reset = true;
  bell_->ring();
}

void Connection::on_stream_close(std::int64_t id, bool announced) {
  if (auto it = rx_.find(id); it != rx_.end() && !it->second.fin) it->second.reset = true;
  tx_.erase(id);
  // ngtcp2 returns the credit itself only for streams it never announced; a unidirectional
  // stream's comes back when the receive loop drops it.
  if (announced && server_initiated(id) && !server_uni(id))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  bell_->ring();
}

void Connection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  tx_.on_acked(id, offset, size);
}

}  // namespace ladderline::quic_client::detail
