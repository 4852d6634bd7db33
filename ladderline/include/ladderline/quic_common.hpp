// What both ends of our QUIC connections share: the library's client (quic_client) and the
// relay simulator's endpoint. Clock and randomness for ngtcp2, the TLS session set up for QUIC,
// the callbacks and settings every connection starts from, the send side of streams, and the
// close a fatal error calls for.
//
// Internal to those two (target ladderline::quic_common); the programs use quic_client.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace ladderline::quic_common {

inline constexpr std::size_t kCidLength = 18;
inline constexpr std::size_t kPacketBuffer = 1500;  // above the largest packet PMTUD may reach

enum class Role { Client, Server };

ngtcp2_tstamp now_ts();
std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts);
void fill_random(std::uint8_t* dest, std::size_t size);

// --- TLS ---

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
struct SessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using TlsCredentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// Empty certificate credentials; each end adds its trust or its own certificate. Fails with
// GnuTLS's text.
[[nodiscard]] std::expected<TlsCredentials, std::string> allocate_credentials();

// One connection's TLS session as QUIC needs it: TLS 1.3 only, ngtcp2's crypto hooks for
// `role`, `credentials`, and `alpn` as the one protocol offered (client) or accepted (server).
// `conn_ref` is how ngtcp2's crypto callbacks find the connection (the caller fills it in).
// `credentials` and `conn_ref` must outlive the session. Fails with GnuTLS's text, or "cannot
// configure the TLS session for QUIC".
[[nodiscard]] std::expected<TlsSession, std::string> start_tls_session(
    Role role, gnutls_certificate_credentials_t credentials, std::string_view alpn,
    ngtcp2_crypto_conn_ref& conn_ref);

// --- ngtcp2 ---

// The callbacks ngtcp2's crypto helper serves for `role` (initial packets included), and our
// randomness. Each end adds the connection events it handles.
ngtcp2_callbacks callbacks_for(Role role);
// ngtcp2's defaults, starting now, with CUBIC congestion control.
ngtcp2_settings default_settings();
// A new connection id of `size` bytes with its stateless reset token, both random.
void new_connection_id(ngtcp2_cid& cid, std::uint8_t* token, std::size_t size);

// Stream bytes waiting to be sent, and sent bytes waiting for their acknowledgement: ngtcp2
// does not copy stream data, so every chunk stays here (at a fixed address) until acked.
class SendStreams {
 public:
  // Queues `bytes` on stream `id`; with `finish` the stream ends after them.
  void append(std::int64_t id, std::string bytes, bool finish = false) {
    auto& tx = streams_[id];
    if (!bytes.empty()) tx.chunks.push_back(std::move(bytes));
    tx.finish = tx.finish || finish;
  }

  bool contains(std::int64_t id) const { return streams_.contains(id); }
  void erase(std::int64_t id) { streams_.erase(id); }
  // Whether any stream still has bytes (or its end) to send.
  bool pending() const {
    return std::ranges::any_of(streams_, [](const auto& entry) { return entry.second.pending(); });
  }
  // Stream bytes ngtcp2 has taken so far (flow control let them out), on every stream.
  std::uint64_t bytes_sent() const { return bytes_sent_; }

  // Which stream's bytes go first when several have some. Stream ids grow with each new
  // stream, so NewestFirst writes a later stream's frames before an earlier one's.
  enum class Order { OldestFirst, NewestFirst };

  // Frees the chunks acknowledged up to `offset` + `size`.
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);

  // Writes packets (with queued stream data where flow control allows, and whatever else
  // ngtcp2 has to send) into `packet` and hands each to `send(data, size)`, until ngtcp2 has
  // nothing more. Returns 0, or the fatal ngtcp2 error that ended the writing.
  template <typename Send>
  int flush(ngtcp2_conn* conn, const ngtcp2_path* path, std::span<std::uint8_t> packet, Send&& send,
            Order order = Order::OldestFirst) {
    std::vector<std::int64_t> blocked;
    const auto ts = now_ts();
    const auto sendable = [&](const auto& entry) {
      return entry.second.pending() && std::ranges::find(blocked, entry.first) == blocked.end();
    };
    for (;;) {
      std::int64_t stream = -1;
      ngtcp2_vec data{};
      std::size_t vectors = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      TxStream* next = nullptr;
      if (order == Order::NewestFirst) {
        if (auto it = std::ranges::find_if(streams_.rbegin(), streams_.rend(), sendable);
            it != streams_.rend()) {
          stream = it->first;
          next = &it->second;
        }
      } else if (auto it = std::ranges::find_if(streams_, sendable); it != streams_.end()) {
        stream = it->first;
        next = &it->second;
      }
      if (next != nullptr) {
        auto& tx = *next;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (tx.chunk < tx.chunks.size()) {
          auto& chunk = tx.chunks[tx.chunk];
          data.base = reinterpret_cast<std::uint8_t*>(chunk.data()) + tx.offset;
          data.len = chunk.size() - tx.offset;
          vectors = 1;
          if (tx.finish && tx.chunk + 1 == tx.chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        } else {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize accepted = -1;
      const auto written = ngtcp2_conn_writev_stream(
          conn, const_cast<ngtcp2_path*>(path), &pi, packet.data(), packet.size(), &accepted, flags,
          stream, vectors != 0 ? &data : nullptr, vectors, ts);
      if (stream >= 0 && accepted >= 0) {
        advance(streams_[stream], vectors != 0, flags, accepted);
        if (vectors != 0) bytes_sent_ += static_cast<std::uint64_t>(accepted);
      }
      if (written < 0) {
        if (written == NGTCP2_ERR_WRITE_MORE) continue;
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
            written == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked.push_back(stream);
          continue;
        }
        return static_cast<int>(written);
      }
      if (written == 0) return 0;
      send(packet.data(), static_cast<std::size_t>(written));
    }
  }

 private:
  struct TxStream {
    std::deque<std::string> chunks;
    std::size_t chunk = 0;      // first chunk with unsent bytes
    std::size_t offset = 0;     // unsent position inside it
    std::uint64_t acked = 0;    // bytes acknowledged from the start of the stream
    std::uint64_t dropped = 0;  // bytes of chunks already freed
    bool finish = false;
    bool finish_sent = false;
    bool pending() const { return chunk < chunks.size() || (finish && !finish_sent); }
  };

  static void advance(TxStream& tx, bool had_data, std::uint32_t flags, ngtcp2_ssize accepted);

  std::map<std::int64_t, TxStream> streams_;
  std::uint64_t bytes_sent_ = 0;
};

// Sends CONNECTION_CLOSE with `ccerr` through `send(data, size)`, if ngtcp2 can write one.
template <typename Send>
void send_connection_close(ngtcp2_conn* conn, const ngtcp2_path* path,
                           const ngtcp2_connection_close_error& ccerr, Send&& send) {
  std::uint8_t packet[kPacketBuffer];
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, const_cast<ngtcp2_path*>(path), &pi,
                                                    packet, sizeof packet, &ccerr, now_ts());
  if (n > 0) send(packet, static_cast<std::size_t>(n));
}

// The close a fatal local error calls for: the TLS alert for a handshake failure, else the
// transport error ngtcp2 maps `liberr` to.
ngtcp2_connection_close_error close_error_for(ngtcp2_conn* conn, int liberr);

// Whether a fatal error is to be announced to the peer: not the peer's own close, not an
// idle end, not a packet ngtcp2 asked to drop the connection for.
bool announce_failure(int liberr);

}  // namespace ladderline::quic_common
