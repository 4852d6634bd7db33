/*
 * Starts a WebSocket session over TLS: the same session template as for plain TCP, with an SSL
 * stream around the TCP stream and the caller's context.
 */
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_session_impl.hpp"

namespace ladderline::relay_sim {

void start_tls_session(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                       std::shared_ptr<ServerShared> shared) {
  std::make_shared<WsSession<asio::ssl::stream<beast::tcp_stream>>>(std::move(shared),
                                                                    std::move(socket), tls)
      ->start();
}

}  // namespace ladderline::relay_sim
