#include "transports.hpp"

#include "ladderline/quic_client.hpp"
#include "ladderline/ws_client.hpp"

namespace ladderline::gui {

// The relay clients this program is built with; a protocol without one is refused by
// `connect_inner` with a clear error.
Transports relay_transports() {
  Transports transports;
  transports.websocket = [](runtime::Executor executor, TransportRequest r) {
    // Detached: the client ends on its stop signal or when its main consumers are gone.
    auto task = ws_client::subscribe(std::move(r.symbol), std::move(r.url), std::move(r.shutdown),
                                     std::move(r.connected), std::move(r.feeds), r.subscribe_luld,
                                     std::move(r.health));
    runtime::spawn_detached(executor, std::move(task), "ws_client::subscribe");
  };
  transports.quic = [](runtime::Executor executor, TransportRequest r) {
    // Detached as well: the QUIC client reconnects until its stop signal.
    auto task = quic_client::subscribe(std::move(r.url), std::move(r.api_key), std::move(r.symbol),
                                       r.subscribe_luld, std::move(r.shutdown), std::move(r.connected),
                                       std::move(r.feeds), std::move(r.health));
    runtime::spawn_detached(executor, std::move(task), "quic_client::subscribe");
  };
  return transports;
}

std::string compose_ws_url(const std::string& remote, const std::optional<std::string>& api_key) {
  if (!api_key) return remote;
  return remote + (remote.find('?') == std::string::npos ? "?api_key=" : "&api_key=") + *api_key;
}

}  // namespace ladderline::gui
