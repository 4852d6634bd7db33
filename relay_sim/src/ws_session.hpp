// One accepted WebSocket connection, plain or over TLS. The session keeps itself alive until
// the connection is gone.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ws_server.hpp"

namespace ladderline::relay_sim {

void start_plain_session(asio::ip::tcp::socket socket, std::shared_ptr<ServerShared> shared);
void start_tls_session(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                       std::shared_ptr<ServerShared> shared);

}  // namespace ladderline::relay_sim
