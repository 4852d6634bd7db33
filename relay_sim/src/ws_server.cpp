/*
 * Opens the simulator's listening port and hands accepted sockets to sessions. start_ws_server
 * first does the steps that can fail, loading the TLS files and then binding and listening, and
 * returns any failure as text. It then moves the acceptor into accept_loop, a detached coroutine
 * that runs until its accept is aborted. The loop starts a TLS session when a TLS context exists
 * and a plain one otherwise, or merely keeps the socket when hanging is on. query_has_key is the
 * key check that sessions call during their handshake.
 */
#include "ws_server.hpp"

#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json_msgpack.hpp"
#include "ladderline/log.hpp"
#include "ws_session.hpp"

namespace ladderline::relay_sim {
namespace {

using asio::ip::tcp;

// Connections held by --hang-connect; past this many the oldest is closed, so that a client
// retrying in a loop cannot use up the process's descriptors.
constexpr std::size_t kMaxHungConnections = 256;

spdlog::logger& logger() {
  return ladderline::log::logger("relay_sim");
}

// Percent-decodes a query value; malformed escapes stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<ServerShared> shared, bool hang_connect) {
  // Held open, never read and never written; they close with the process.
  std::deque<tcp::socket> hung;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The one error that ends the loop; it comes from cancelling or closing the acceptor.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep serving the connections that exist.
      logger().warn("accept failed: {}", ec.message());
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (hang_connect) {
      // The peer may have gone already; the endpoint is then unreadable and the log shows "?:0".
      const auto peer = socket.remote_endpoint(ec);
      logger().info("conn {} ({}:{}): hanging, the handshake gets no answer",
                    shared->next_conn.fetch_add(1),
                    ec ? std::string("?") : peer.address().to_string(), ec ? 0 : peer.port());
      // Making room before the push keeps the limit exact; popping destroys the oldest socket,
      // which closes it.
      if (hung.size() >= kMaxHungConnections) hung.pop_front();
      hung.push_back(std::move(socket));
      continue;
    }
    if (tls) {
      start_tls_session(std::move(socket), *tls, shared);
    } else {
      start_plain_session(std::move(socket), shared);
    }
  }
}

// The certificate is loaded before the key so that OpenSSL can reject a key that does not belong
// to it.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls(
    const WsServerOptions& options) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  tls->use_certificate_chain_file(options.tls_cert, ec);
  if (ec)
    return std::unexpected(fmt::format("TLS certificate {}: {}", options.tls_cert, ec.message()));
  tls->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("TLS key {}: {}", options.tls_key, ec.message()));
  return tls;
}

}  // namespace

bool query_has_key(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair has no '&': the substr above then took the whole rest, and the empty query
    // ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != "api_key") continue;
    const std::string_view value = pair.substr(eq + 1);
    // The plain comparison covers a key sent unescaped even if it contains '%'; the decoded one
    // lets "a%2Fb" match the key "a/b". A mismatch moves on to the next pair, so a later api_key
    // can still match.
    if (value == key || percent_decode(value) == key) return true;
  }
  return false;
}

std::expected<std::uint16_t, std::string> start_ws_server(asio::io_context& ioc,
                                                          const WsServerOptions& options,
                                                          std::shared_ptr<ServerShared> shared) {
  std::shared_ptr<asio::ssl::context> tls;
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    if (options.tls_cert.empty() || options.tls_key.empty()) {
      return std::unexpected(std::string("--tls-cert and --tls-key go together"));
    }
    auto made = make_tls(options);
    if (!made) return std::unexpected(made.error());
    tls = std::move(*made);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.bind, ec);
  if (ec)
    return std::unexpected(fmt::format("bad bind address {}: {}", options.bind, ec.message()));
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure. The reuse
  // option has to be set before bind to have any effect on it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot listen on {}:{}: {}", options.bind, options.port, ec.message()));
  }
  // Must be read before the acceptor is moved away below. With options.port 0 this is where the
  // system's choice becomes known.
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The socket is already listening, so clients that connect before `ioc` runs wait in the
  // backlog.
  asio::co_spawn(
      ioc,
      accept_loop(std::move(acceptor), std::move(tls), std::move(shared), options.hang_connect),
      asio::detached);
  return port;
}

}  // namespace ladderline::relay_sim
