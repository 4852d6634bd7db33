// The QUIC relay client: one task per subscription that keeps a QUIC connection to the relay
// (TLS 1.3, ALPN "tidewell-l2"), authenticates and subscribes on a line-framed control stream,
// and feeds the relay's datagrams and length-prefixed unidirectional streams through the
// sequence check into the six channels shared with the WebSocket client.
//
// Log lines go to the target `ladderline::quic_client`; the API key never does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ladderline/feed_health.hpp"
#include "ladderline/runtime.hpp"
#include "ladderline/ws_client.hpp"

namespace ladderline::quic_client {

namespace asio = boost::asio;

inline constexpr std::uint16_t kDefaultPort = 4433;
// Longest accepted reply line to the auth message, without its line feed.
inline constexpr std::size_t kMaxReplyLine = 4096;
// Longest accepted message on a unidirectional stream.
inline constexpr std::uint32_t kMaxStreamMessage = 1'000'000;
// Most stream bytes the relay may have sent that the receive loop has not yet taken, on all
// streams together (the connection's flow-control window). A few messages of the largest
// size, so a relay that sends several at once is never held back, while one that sends
// faster than the loop reads cannot grow the client's memory.
inline constexpr std::size_t kMaxBufferedStreamBytes = 5 * kMaxStreamMessage;
// Pause between a connection's end and the next attempt.
inline constexpr std::chrono::seconds kReconnectDelay{3};
// How long one stream message may take to arrive once its stream is accepted. A server that
// stalls mid-message would otherwise hold the receive loop (and its datagrams) until the
// connection fails.
inline constexpr std::chrono::seconds kStreamReadTimeout{10};

namespace detail {
struct RecvStream;  // the receive half of the control stream (private)
}  // namespace detail

// The task: connects, and after any end other than a shutdown request waits 3 s and connects
// again, for ever. Ends when the stop signal holds true before a connection or after one, or
// changes during the 3 s wait. Clears `connected` after every connection. Drops `feeds` at the
// end, which ends the channels for their readers.
// Attempts, their outcome, packets, data messages, gaps and snapshots are reported to `health`
// (when given).
asio::awaitable<void> subscribe(std::string url, std::optional<std::string> api_key,
                                std::string symbol, bool subscribe_luld,
                                runtime::StopReceiver shutdown,
                                std::shared_ptr<std::atomic<bool>> connected,
                                ws_client::FeedSenders feeds,
                                std::shared_ptr<feed_health::FeedHealth> health = nullptr);

// One connection from URL parsing to the end of the receive loop. Success: the stop signal
// arrived (during the handshake any change counts), or the reader of the depth, trade or
// real-time volume channel has gone. Error: one line of text (URL, resolution, transport,
// TLS, auth, or the connection's loss). Sets `connected` once subscribed.
asio::awaitable<std::expected<void, std::string>> connect_and_run(
    const std::string& url, const std::optional<std::string>& api_key, const std::string& symbol,
    bool subscribe_luld, std::atomic<bool>& connected, ws_client::FeedSenders& feeds,
    runtime::StopReceiver& shutdown, std::shared_ptr<feed_health::FeedHealth> health = nullptr);

// Reads one reply line: the bytes before the first line feed, at most `kMaxReplyLine` of them,
// valid UTF-8, not trimmed. Errors: "Response too large", "read_line failed: {}", or the
// UTF-8 error.
asio::awaitable<std::expected<std::string, std::string>> read_line(detail::RecvStream& stream);

}  // namespace ladderline::quic_client
