// RFC 6455 framing for the client side of a WebSocket connection, without any I/O.
//
// `Parser` turns the bytes received from a server into complete messages and control frames.
// It is a push parser: every call consumes bytes (whole buffers, single bytes or anything in
// between) and yields at most one message per call. A message that arrives as one frame inside
// one buffer is handed out as a view into that buffer (no copy); fragmented messages and frames
// split across buffers are assembled in the parser's own storage.
//
// The encoder writes frames (client frames masked with a caller-supplied key; the simulator
// uses the unmasked form) and the handshake helpers compute `Sec-WebSocket-Key` and the
// `Sec-WebSocket-Accept` value a server must answer with.
//
// Thread: a `Parser` belongs to one reader; the free functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ladderline::ws_frame {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

enum class MessageKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

// Close status codes the parser reports for violations.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kDefaultMaxMessageSize = 16 * 1024 * 1024;

// One complete message or control frame.
struct Message {
  MessageKind kind = MessageKind::Binary;
  // Whole payload (for Close: status code and reason included). Valid until the next call to
  // `Parser::parse` and, when it views the caller's buffer, until that buffer changes.
  std::string_view payload;
  // Close only: the status code, absent when the close frame had an empty payload.
  std::optional<std::uint16_t> close_code;
  // Close only: the UTF-8 reason after the status code (a view into `payload`).
  std::string_view close_reason;
};

// A protocol violation: the close code to send and a one-line description.
struct ProtocolError {
  std::uint16_t close_code = kCloseProtocolError;
  std::string text;
};

struct ParseStep {
  // Bytes of the input taken by this call. Without a message, every input byte was taken.
  std::size_t consumed = 0;
  std::optional<Message> message;
};

class Parser {
 public:
  // `max_message_size`: the largest message payload (after reassembly) accepted; a frame that
  // would go beyond it fails with 1009 as soon as its header is read.
  explicit Parser(std::size_t max_message_size = kDefaultMaxMessageSize);

  // Consumes bytes from `data` up to the end of the next complete message, or all of `data`
  // when no message completes in it. Call again with the rest (`data.substr(consumed)`) until
  // a call yields no message. After a protocol error the parser stays failed: every later call
  // returns the same error.
  [[nodiscard]] std::expected<ParseStep, ProtocolError> parse(std::string_view data);

 private:
  std::expected<void, ProtocolError> start_frame();
  std::expected<ParseStep, ProtocolError> finish_frame(std::string_view payload,
                                                       std::size_t consumed);
  std::expected<ParseStep, ProtocolError> fail(std::uint16_t code, std::string text);

  std::size_t max_message_size_;
  std::optional<ProtocolError> failed_;

  // Header of the frame being read (at most 2 + 8 + 4 bytes).
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  bool in_payload_ = false;

  // Fields of the current frame once its header is complete.
  bool fin_ = false;
  Opcode opcode_ = Opcode::Continuation;
  std::uint64_t payload_size_ = 0;
  std::uint64_t payload_have_ = 0;

  // A data message spread over several frames (or buffers), and its first opcode.
  std::string message_;
  std::optional<Opcode> fragmented_;
  // A control frame split across buffers; kept apart so it may interrupt a fragmented message.
  std::string control_;
  // Storage for the current message when it does not come out as a view of the input.
  std::string out_;
};

using MaskKey = std::array<std::uint8_t, 4>;

// Appends one frame to `out`: FIN set when `fin`, payload masked when `mask` is given (every
// client frame must be masked; server frames never are). Fails for a control opcode with more
// than 125 payload bytes or without FIN.
[[nodiscard]] std::expected<void, std::string> append_frame(std::string& out, Opcode opcode,
                                                            std::string_view payload,
                                                            std::optional<MaskKey> mask,
                                                            bool fin = true);

// A complete client frame (FIN, masked with `key`): text, binary, ping or pong.
[[nodiscard]] std::expected<std::string, std::string> encode_client_frame(Opcode opcode,
                                                                          std::string_view payload,
                                                                          MaskKey key);

// A client close frame without status code (empty payload).
[[nodiscard]] std::string encode_client_close(MaskKey key);

// A client close frame with `code` and a UTF-8 `reason` of at most 123 bytes.
[[nodiscard]] std::expected<std::string, std::string> encode_client_close(std::uint16_t code,
                                                                          std::string_view reason,
                                                                          MaskKey key);

// `Sec-WebSocket-Key` for a handshake: base64 of 16 bytes from a CSPRNG (the caller's).
[[nodiscard]] std::string make_handshake_key(std::span<const std::uint8_t, 16> random);

// The `Sec-WebSocket-Accept` value a server must answer `key` with.
[[nodiscard]] std::string expected_accept(std::string_view key);

}  // namespace ladderline::ws_frame
