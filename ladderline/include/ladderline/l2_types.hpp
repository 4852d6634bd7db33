// Relay messages: decoding of the MessagePack data messages, the JSON control messages the
// client sends, and the recognition of the relay's JSON text messages.
//
// Every function here is pure and thread-safe. Decoded values are plain data owned by the
// caller; `decode_envelope` never throws, never aborts and never reads outside its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ladderline::l2_types {

// One row of a snapshot side.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the relay sent none

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct DepthMessage {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the relay sent none

  friend bool operator==(const DepthMessage&, const DepthMessage&) = default;
};

struct TradeMessage {
  std::string symbol;
  std::string time;  // as the relay formatted it, unparsed
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the relay sent none

  friend bool operator==(const TradeMessage&, const TradeMessage&) = default;
};

struct RtVolumeMessage {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const RtVolumeMessage&, const RtVolumeMessage&) = default;
};

struct ContractInfoMessage {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const ContractInfoMessage&, const ContractInfoMessage&) = default;
};

// Rows one snapshot side may hold. A relay's snapshot carries the book's positions, a few
// hundred per side at most; every row becomes a record in memory and an insert into the book,
// so a side longer than a hundred times that is refused as a whole, and decoding stops there.
inline constexpr std::size_t kMaxSnapshotRows = 50'000;

struct SnapshotMessage {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;

  friend bool operator==(const SnapshotMessage&, const SnapshotMessage&) = default;
};

struct DepthStatusMessage {
  std::string symbol;
  std::string message;

  friend bool operator==(const DepthStatusMessage&, const DepthStatusMessage&) = default;
};

struct LuldMessage {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;  // absent or nil on the wire

  friend bool operator==(const LuldMessage&, const LuldMessage&) = default;
};

// The alternatives' order is the wire's variant index ("type": 0 is depth ... 6 is luld).
using L2Message = std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage,
                               SnapshotMessage, DepthStatusMessage, LuldMessage>;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;

  friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

// Why a data message was rejected; the text is for debug logs only.
struct DecodeError {
  std::string text;
};

// Decodes one data message: the first MessagePack value of `bytes`, which must be a map holding
// "seq", "type" and the fields of that kind. Bytes after that first value are ignored.
[[nodiscard]] std::expected<L2Envelope, DecodeError> decode_envelope(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<L2Envelope, DecodeError> decode_envelope(std::string_view bytes);

// Client-to-relay control messages: one-line JSON objects, without any transport framing.
// An absent API key is sent as an empty string.
[[nodiscard]] std::string auth_message(std::optional<std::string_view> api_key);
[[nodiscard]] std::string subscribe_message(std::string_view symbol);
[[nodiscard]] std::string subscribe_luld_message(std::string_view symbol);
[[nodiscard]] std::string pong_message();

// What a JSON text message from the relay is, judged by its top-level "type" string (exact,
// case-sensitive match).
enum class RelayText {
  Ping,     // answer with pong_message()
  Status,   // informational
  Unknown,  // valid JSON with another "type", no "type", or a "type" that is not a string;
            // also any text longer than kMaxClassifiedTextBytes, which is not parsed
  NotJson,  // not JSON at all: ignore without logging
};

// A Ping or a status message is a few dozen bytes. Parsing builds a tree that can cost a hundred
// times the text (a frame of nothing but "[" is one array per byte), so text beyond this is
// judged without being read; 4 KiB is a hundred times the largest control text a relay sends.
inline constexpr std::size_t kMaxClassifiedTextBytes = 4096;

[[nodiscard]] RelayText classify_relay_text(std::string_view text);

}  // namespace ladderline::l2_types
