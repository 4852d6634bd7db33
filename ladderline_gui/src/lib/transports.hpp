// How the controller starts a relay transport: one detached task per connection.
//
// The controller composes the request and hands it to a starter; production starters run the
// WebSocket or QUIC client, tests put in their own to play the relay's part on the channels.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ladderline/feed_health.hpp"
#include "ladderline/runtime.hpp"
#include "ladderline/ws_client.hpp"

namespace ladderline::gui {

struct TransportRequest {
  std::string symbol;
  std::string url;                     // WebSocket: with the api_key query; QUIC: as configured
  std::optional<std::string> api_key;  // QUIC sends it in its auth line; unused by WebSocket
  bool subscribe_luld = false;
  runtime::StopReceiver shutdown;
  std::shared_ptr<std::atomic<bool>> connected;
  ws_client::FeedSenders feeds;
  std::shared_ptr<feed_health::FeedHealth> health;  // the transport reports into it
};

using TransportStarter = std::function<void(runtime::Executor, TransportRequest)>;

struct Transports {
  TransportStarter websocket;
  TransportStarter quic;  // empty while no QUIC client is built in
};

// The relay clients of this program.
Transports relay_transports();

// The WebSocket URL with the key in its query: "?api_key=" or, when the URL already has a
// "?", "&api_key="; the key verbatim, not percent-encoded; the URL unchanged without a key.
std::string compose_ws_url(const std::string& remote, const std::optional<std::string>& api_key);

}  // namespace ladderline::gui
