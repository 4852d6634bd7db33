/*
 * Starts a WebSocket session over plain TCP, moving the socket into the session object.
 */
#include "ws_session_impl.hpp"

namespace ladderline::relay_sim {

void start_plain_session(asio::ip::tcp::socket socket, std::shared_ptr<ServerShared> shared) {
  std::make_shared<WsSession<beast::tcp_stream>>(std::move(shared), std::move(socket))->start();
}

}  // namespace ladderline::relay_sim
