/*
 * Provides what a QUIC endpoint on ngtcp2 and GnuTLS needs regardless of what its streams carry:
 * time and random bytes, a configured TLS session, the ngtcp2 callback table and settings,
 * connection ids, send progress and close errors. A Role selects the client or server variant of
 * the TLS and callback setup, and a failed TLS step comes back as text. SendStreams keeps two
 * positions over one queue of chunks: advance moves the sent one, on_acked the acknowledged one,
 * and a chunk is freed only after both have passed it.
 */
#include "ladderline/quic_common.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace ladderline::quic_common {

namespace {

// TLS 1.3 only (QUIC requires it) with GnuTLS's default suites and groups; QUIC has no
// middlebox compatibility mode.
constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

void rand_cb(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  fill_random(dest, size);
}

std::unexpected<std::string> gnutls_failure(int rv) {
  return std::unexpected(std::string(gnutls_strerror(rv)));
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  // ngtcp2 uses UINT64_MAX for no expiry. Converted to signed nanoseconds it would become -1, a
  // time already past, so a wait on it would end at once.
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

void fill_random(std::uint8_t* dest, std::size_t size) {
  // gnutls_rnd only fails when the library is unusable; zero bytes still work on loopback.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) != 0) std::fill_n(dest, size, std::uint8_t{0});
}

// --- TLS ---

std::expected<TlsCredentials, std::string> allocate_credentials() {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0)
    return gnutls_failure(rv);
  return TlsCredentials(credentials);
}

std::expected<TlsSession, std::string> start_tls_session(
    Role role, gnutls_certificate_credentials_t credentials, std::string_view alpn,
    ngtcp2_crypto_conn_ref& conn_ref) {
  const unsigned end = role == Role::Client ? GNUTLS_CLIENT : GNUTLS_SERVER;
  gnutls_session_t raw = nullptr;
  // QUIC has no EndOfEarlyData message, so GnuTLS must neither send nor expect one.
  if (int rv = gnutls_init(&raw, end | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
      rv != 0) {
    return gnutls_failure(rv);
  }
  TlsSession session(raw);
  const int configured = role == Role::Client ? ngtcp2_crypto_gnutls_configure_client_session(raw)
                                              : ngtcp2_crypto_gnutls_configure_server_session(raw);
  if (configured != 0) {
    return std::unexpected(std::string("cannot configure the TLS session for QUIC"));
  }
  if (int rv = gnutls_priority_set_direct(raw, kTlsPriority, nullptr); rv != 0)
    return gnutls_failure(rv);
  // GnuTLS keeps the pointer without copying, so the credentials must outlive the session.
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials); rv != 0)
    return gnutls_failure(rv);
  // GnuTLS only reads the protocol names.
  const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                static_cast<unsigned>(alpn.size())};
  // With the mandatory flag the handshake fails unless both ends agree on this protocol.
  if (int rv = gnutls_alpn_set_protocols(raw, &protocol, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
    return gnutls_failure(rv);
  // The ngtcp2 crypto helper finds the connection through this pointer, so conn_ref must stay at
  // its address for as long as the session is in use.
  gnutls_session_set_ptr(raw, &conn_ref);
  return session;
}

// --- ngtcp2 ---

ngtcp2_callbacks callbacks_for(Role role) {
  ngtcp2_callbacks callbacks{};
  if (role == Role::Client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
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
  return callbacks;
}

ngtcp2_settings default_settings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps later passed to ngtcp2, which have to move
  // forward from here.
  settings.initial_ts = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  return settings;
}

// The token always takes NGTCP2_STATELESS_RESET_TOKENLEN bytes, whatever `size` is; `size` itself
// must fit the fixed array in `cid`.
void new_connection_id(ngtcp2_cid& cid, std::uint8_t* token, std::size_t size) {
  fill_random(cid.data, size);
  cid.datalen = size;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
}

// --- streams ---

void SendStreams::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& tx = it->second;
  tx.acked = offset + size;
  // With chunks of 100 and 50 bytes both sent, an acknowledgement up to 120 frees the first (100
  // <= 120) and keeps the second (150 > 120). Stopping at chunk 0 protects the one still being
  // sent, and lowering the index with each pop keeps it on the same chunk.
  while (tx.chunk > 0 && tx.dropped + tx.chunks.front().size() <= tx.acked) {
    tx.dropped += tx.chunks.front().size();
    tx.chunks.pop_front();
    --tx.chunk;
  }
}

// `accepted` must not be negative when there was data. Of a 1000-byte chunk, 600 accepted leaves
// offset 600; 400 more moves to the next chunk at offset 0.
void SendStreams::advance(TxStream& tx, bool had_data, std::uint32_t flags, ngtcp2_ssize accepted) {
  if (had_data) {
    tx.offset += static_cast<std::size_t>(accepted);
    if (tx.offset == tx.chunks[tx.chunk].size()) {
      ++tx.chunk;
      tx.offset = 0;
    }
  }
  // ngtcp2 may take only part of the data offered with FIN, and then the end has not gone out; it
  // counts as sent only once no chunk is left.
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && tx.chunk == tx.chunks.size())
    tx.finish_sent = true;
}

// --- closing ---

ngtcp2_connection_close_error close_error_for(ngtcp2_conn* conn, int liberr) {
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

bool announce_failure(int liberr) {
  // Draining means the peer has closed, and closing that our own close is already out, so another
  // would tell the peer nothing new.
  return liberr != NGTCP2_ERR_DRAINING && liberr != NGTCP2_ERR_CLOSING &&
         liberr != NGTCP2_ERR_IDLE_CLOSE && liberr != NGTCP2_ERR_DROP_CONN &&
         liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT;
}

}  // namespace ladderline::quic_common
