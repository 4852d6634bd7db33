// Pieces both ends of our QUIC connections share (the client here, the simulator's endpoint in
// relay_sim): clock and randomness for ngtcp2, the TLS priority, and the send side of streams.
// Header-only; private to the QUIC code.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace ladderline::quic_common {

// TLS 1.3 only (QUIC requires it) with GnuTLS's default suites and groups; QUIC has no
// middlebox compatibility mode.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
inline constexpr std::size_t kCidLength = 18;
inline constexpr std::size_t kPacketBuffer = 1500;  // above the largest packet PMTUD may reach

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

inline void fill_random(std::uint8_t* dest, std::size_t size) {
  // gnutls_rnd only fails when the library is unusable; zero bytes still work on loopback.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) != 0) std::fill_n(dest, size, std::uint8_t{0});
}

inline void rand_cb(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  fill_random(dest, size);
}

// The callbacks ngtcp2's crypto helper serves for either end, and our randomness. Each end adds
// its own initial-packet callbacks and the connection events it handles.
inline void set_common_callbacks(ngtcp2_callbacks& callbacks) {
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = rand_cb;
}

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
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& tx = it->second;
    tx.acked = offset + size;
    while (tx.chunk > 0 && tx.dropped + tx.chunks.front().size() <= tx.acked) {
      tx.dropped += tx.chunks.front().size();
      tx.chunks.pop_front();
      --tx.chunk;
    }
  }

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

  static void advance(TxStream& tx, bool had_data, std::uint32_t flags, ngtcp2_ssize accepted) {
    if (had_data) {
      tx.offset += static_cast<std::size_t>(accepted);
      if (tx.offset == tx.chunks[tx.chunk].size()) {
        ++tx.chunk;
        tx.offset = 0;
      }
    }
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && tx.chunk == tx.chunks.size())
      tx.finish_sent = true;
  }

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
inline ngtcp2_connection_close_error close_error_for(ngtcp2_conn* conn, int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  return ccerr;
}

// Whether a fatal error is to be announced to the peer: not the peer's own close, not an
// idle end, not a packet ngtcp2 asked to drop the connection for.
inline bool announce_failure(int liberr) {
  return liberr != NGTCP2_ERR_DRAINING && liberr != NGTCP2_ERR_CLOSING &&
         liberr != NGTCP2_ERR_IDLE_CLOSE && liberr != NGTCP2_ERR_DROP_CONN &&
         liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT;
}

}  // namespace ladderline::quic_common
