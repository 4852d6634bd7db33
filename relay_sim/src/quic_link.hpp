// The simulator's QUIC relay: the QUIC endpoint (quic_server.hpp) running the same drivers as
// the WebSocket side (market, script, flood) through a `Link`.
//
// Per connection, in market and flood mode, the first control line must be the auth message:
// with --api-key its "api_key" must equal the key; the reply is {"status":"ok"} or
// {"status":"error","message":"..."} (after which the server waits for the client to go).
// A script gets the auth line like any other client text and answers it itself, so that
// scripts can send any reply. On QUIC the driver's
//   data message / "hex"   go as one datagram (a stream message when too large for one),
//   "raw"                  opens a unidirectional stream carrying exactly those bytes (give the
//                          4-byte big-endian length yourself, right or wrong),
//   "text"                 writes the text and a line feed on the control stream,
//   "close"                closes the connection with that application code (null: 0),
//   "drop"                 forgets the connection without a close,
//   "ping"                 does nothing (QUIC has no such message).
// No {"type":"Ping"} texts are sent over QUIC.
// With DriverOptions::silent_after the connection goes silent (QuicSession::go_silent) that
// long after the client's first subscribe line, in every mode.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quic_server.hpp"
#include "ws_server.hpp"

namespace ladderline::relay_sim {

// Binds the UDP port and starts serving on `ioc` (run by the caller). Returns the bound port
// or a one-line error (bad address, port in use, missing or unreadable certificate or key).
[[nodiscard]] std::expected<std::uint16_t, std::string> start_quic_server(
    asio::io_context& ioc, const QuicServerOptions& options, std::shared_ptr<ServerShared> shared);

}  // namespace ladderline::relay_sim
