/*
 * Checks WebSocket frame parsing, client frame encoding and the handshake key functions against
 * hand-written bytes. For parsing, a table of byte streams goes through a loop that feeds a Parser
 * in pieces and copies out what it yields, so one expected result is compared for several ways of
 * cutting the same input. Encoder output is compared byte for byte, unmasked with a local XOR
 * helper, or fed back through that same parsing loop. Each test builds its own parsers and
 * buffers, so the tests share no mutable state and can run in any order.
 */
#include "ladderline/ws_frame.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ladderline::ws_frame {
namespace {

// Takes ints so that values above 0x7F can be listed without narrowing errors. Zero bytes are
// kept, because the string is built by length and not from a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// An unmasked server frame with the given first byte and payload (length picked minimally).
std::string server_frame(int first_byte, std::string_view payload) {
  // The first byte holds the final-fragment bit (0x80) and the opcode: 0x81 is a whole text
  // message, 0x01 opens a fragmented one and 0x80 is its last continuation.
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    // The marker 126 announces a 16-bit length, high byte first: 256 becomes 126, 0x01, 0x00.
    out += bytes(
        {126, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)});
  } else {
    out.push_back(127);
    // Eight length bytes, highest first: 70000 is 0x11170, so the last three are 0x01, 0x11, 0x70
    // and the rest are zero.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
  }
  out.append(payload);
  return out;
}

// Owning copy of a parsed message, which stays valid after the parser and its input are gone. The
// defaulted comparison lets whole vectors be compared with EXPECT_EQ.
struct Got {
  MessageKind kind;
  std::string payload;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  bool operator==(const Got&) const = default;
};

// Keeps the messages delivered before a failure next to the error's close code, so a case can
// expect both. The code is empty when the whole stream parsed.
struct Outcome {
  std::vector<Got> messages;
  std::optional<std::uint16_t> error_code;
};

// Feeds `input` in pieces of `chunk` bytes (0: all at once), taking every message out.
Outcome run(std::string_view input, std::size_t chunk, std::size_t max_size) {
  Parser parser(max_size);
  Outcome outcome;
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(input.size(), 1) : chunk;
  // The last piece may be shorter than the step, since substr stops at the end of the input. An
  // empty input never enters the loop, so the parser is not called.
  for (std::size_t at = 0; at < input.size(); at += step) {
    std::string_view piece = input.substr(at, step);
    // One piece can hold several messages, so parsing repeats on the remainder until no message
    // comes back. This includes a call with an empty piece after a message that ended exactly at
    // the piece's end.
    while (true) {
      auto result = parser.parse(piece);
      if (!result) {
        outcome.error_code = result.error().close_code;
        return outcome;
      }
      piece.remove_prefix(result->consumed);
      if (!result->message) {
        // Without a message, the parser must have consumed the whole piece and kept any partial
        // frame itself, because this loop never offers those bytes again. EXPECT is needed here:
        // ASSERT macros return void, and this function returns a value.
        EXPECT_TRUE(piece.empty()) << "bytes left without a message";
        break;
      }
      const Message& m = *result->message;
      // Payload and reason are copied before the next parse call, since a payload can be a view
      // and not owned storage.
      outcome.messages.push_back(
          {m.kind, std::string(m.payload), m.close_code, std::string(m.close_reason)});
    }
  }
  return outcome;
}

Got text(std::string payload) {
  return {MessageKind::Text, std::move(payload), std::nullopt, ""};
}
Got binary(std::string payload) {
  return {MessageKind::Binary, std::move(payload), std::nullopt, ""};
}
Got ping(std::string payload) {
  return {MessageKind::Ping, std::move(payload), std::nullopt, ""};
}
Got pong(std::string payload) {
  return {MessageKind::Pong, std::move(payload), std::nullopt, ""};
}
// The payload of a close message keeps the two status bytes in front of the reason: 0x03, 0xE8,
// "bye" is expected as that full payload, code 1000 and reason "bye".
Got close(std::string payload, std::optional<std::uint16_t> code, std::string reason) {
  return {MessageKind::Close, std::move(payload), code, std::move(reason)};
}

// The size limit comes last with a default, so only the cases that test the limit have to give it.
struct StreamCase {
  const char* name;
  std::string input;
  std::vector<Got> messages;
  std::optional<std::uint16_t> error_code;
  std::size_t max_size = kDefaultMaxMessageSize;
};

std::vector<StreamCase> stream_cases() {
  const std::string k256(256, 'b');
  const std::string k70000(70000, 'c');
  // One byte more than the 125 a control frame may carry.
  const std::string control126(126, 'p');
  const std::string k512(512, 'x');
  // Valid streams come first, then violations with the close code each must produce. Size limits
  // apply to the assembled message: fragments of 300 and 213 bytes make 513 and fail a limit of
  // 512, while exactly 512 passes. The huge-length case declares 0x10 shifted left by 32 bits, or
  // 2^36 bytes, and supplies no payload, so the error has to come from the header alone.
  return {
      {"single text", server_frame(0x81, "Hello"), {text("Hello")}, {}},
      {"empty text and binary",
       server_frame(0x81, "") + server_frame(0x82, ""),
       {text(""), binary("")},
       {}},
      {"16-bit length", server_frame(0x82, k256), {binary(k256)}, {}},
      {"64-bit length", server_frame(0x82, k70000), {binary(k70000)}, {}},
      {"fragmented text",
       server_frame(0x01, "Hel") + server_frame(0x00, "l") + server_frame(0x80, "o"),
       {text("Hello")},
       {}},
      {"fragmented binary with empty last frame",
       server_frame(0x02, "ab") + server_frame(0x80, ""),
       {binary("ab")},
       {}},
      {"ping and pong between fragments",
       server_frame(0x01, "Hel") + server_frame(0x89, "p1") + server_frame(0x8A, "") +
           server_frame(0x80, "lo"),
       {ping("p1"), pong(""), text("Hello")},
       {}},
      {"multi-byte character split across fragments",
       server_frame(0x01, bytes({0xC3})) + server_frame(0x80, bytes({0xA9})),
       {text("\xC3\xA9")},
       {}},
      {"close with code and reason",
       server_frame(0x88, bytes({0x03, 0xE8}) + "bye"),
       {close(bytes({0x03, 0xE8}) + "bye", 1000, "bye")},
       {}},
      {"close without status code", server_frame(0x88, ""), {close("", std::nullopt, "")}, {}},
      {"close with application code",
       server_frame(0x88, bytes({0x0F, 0xA0})),
       {close(bytes({0x0F, 0xA0}), 4000, "")},
       {}},
      {"several messages in one buffer",
       server_frame(0x82, "one") + server_frame(0x89, "") + server_frame(0x81, "two"),
       {binary("one"), ping(""), text("two")},
       {}},
      {"message exactly at the size limit", server_frame(0x82, k512), {binary(k512)}, {}, 512},

      {"masked server frame",
       bytes({0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}),
       {},
       kCloseProtocolError},
      {"messages before a violation still come out",
       server_frame(0x81, "ok") + bytes({0xC1, 0x00}),
       {text("ok")},
       kCloseProtocolError},
      {"RSV1 set", bytes({0xC1, 0x00}), {}, kCloseProtocolError},
      {"RSV3 set on a ping", bytes({0x99, 0x00}), {}, kCloseProtocolError},
      {"reserved data opcode", bytes({0x83, 0x00}), {}, kCloseProtocolError},
      {"reserved control opcode", bytes({0x8B, 0x00}), {}, kCloseProtocolError},
      {"continuation without a message", server_frame(0x80, "x"), {}, kCloseProtocolError},
      {"new message inside a fragmented one",
       server_frame(0x01, "a") + server_frame(0x81, "b"),
       {},
       kCloseProtocolError},
      {"fragmented ping", server_frame(0x09, "a"), {}, kCloseProtocolError},
      {"control frame of 126 bytes", server_frame(0x89, control126), {}, kCloseProtocolError},
      {"non-minimal 16-bit length",
       bytes({0x82, 0x7E, 0x00, 0x05}) + "hello",
       {},
       kCloseProtocolError},
      {"non-minimal 64-bit length",
       bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0x01, 0x00}),
       {},
       kCloseProtocolError},
      {"64-bit length with the top bit set",
       bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0x01}),
       {},
       kCloseProtocolError},
      {"close payload of one byte", server_frame(0x88, bytes({0x03})), {}, kCloseProtocolError},
      {"close code 1005 on the wire",
       server_frame(0x88, bytes({0x03, 0xED})),
       {},
       kCloseProtocolError},
      {"close code 999", server_frame(0x88, bytes({0x03, 0xE7})), {}, kCloseProtocolError},
      {"close code 5000", server_frame(0x88, bytes({0x13, 0x88})), {}, kCloseProtocolError},
      {"one frame over the size limit",
       server_frame(0x82, k512 + "x"),
       {},
       kCloseMessageTooBig,
       512},
      {"fragments over the size limit",
       server_frame(0x02, k512.substr(0, 300)) + server_frame(0x80, k512.substr(0, 213)),
       {},
       kCloseMessageTooBig,
       512},
      {"huge declared length fails before its payload",
       bytes({0x82, 0x7F, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}),
       {},
       kCloseMessageTooBig},
      {"invalid UTF-8 text", server_frame(0x81, bytes({0xC3, 0x28})), {}, kCloseInvalidPayload},
      {"overlong UTF-8 text", server_frame(0x81, bytes({0xC0, 0xAF})), {}, kCloseInvalidPayload},
      {"surrogate in text",
       server_frame(0x81, bytes({0xED, 0xA0, 0x80})),
       {},
       kCloseInvalidPayload},
      {"text cut inside a character",
       server_frame(0x01, "a") + server_frame(0x80, bytes({0xE2, 0x82})),
       {},
       kCloseInvalidPayload},
      {"invalid UTF-8 close reason",
       server_frame(0x88, bytes({0x03, 0xE8, 0xFF})),
       {},
       kCloseInvalidPayload},
      {"binary is not checked as UTF-8",
       server_frame(0x82, bytes({0xFF, 0xC0})),
       {binary(bytes({0xFF, 0xC0}))},
       {}},
  };
}

TEST(WsFrameParser, StreamsGiveTheSameMessagesAndErrorsWholeOrInPieces) {
  for (const auto& c : stream_cases()) {
    // Zero delivers everything at once, while one byte at a time splits every header, length field
    // and multi-byte character. Three and seven put the cuts at other offsets.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", chunk " << chunk);
      const Outcome outcome = run(c.input, chunk, c.max_size);
      EXPECT_EQ(outcome.messages, c.messages);
      EXPECT_EQ(outcome.error_code, c.error_code);
    }
  }
}

// Compares addresses, not contents: a frame that lies whole in the caller's buffer must not be
// copied. The input therefore has to outlive the returned message.
TEST(WsFrameParser, OneFrameMessageIsAViewIntoTheInput) {
  const std::string input = server_frame(0x82, "payload") + server_frame(0x89, "pp");
  Parser parser;
  auto first = parser.parse(input);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->message.has_value());
  // Two header bytes plus the seven of "payload". The second frame's payload then starts at 9 + 2
  // = 11.
  EXPECT_EQ(first->consumed, 9u);
  EXPECT_EQ(first->message->payload.data(), input.data() + 2);
  auto second = parser.parse(std::string_view(input).substr(first->consumed));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->message.has_value());
  EXPECT_EQ(second->message->payload.data(), input.data() + first->consumed + 2);
}

TEST(WsFrameParser, FailedParserStaysFailed) {
  Parser parser;
  // 0x85 is the mask bit plus length 5. A masked server frame is refused from these two bytes,
  // before its key or payload arrives.
  const auto bad = parser.parse(bytes({0x81, 0x85}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().close_code, kCloseProtocolError);
  // The frame itself is valid, so this failure can only come from the state left by the earlier
  // error.
  const auto later = parser.parse(server_frame(0x81, "fine"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().close_code, kCloseProtocolError);
}

// A fixed key makes the masked output reproducible, so exact bytes can be compared.
constexpr MaskKey kRfcKey{0x37, 0xFA, 0x21, 0x3D};

// XOR is its own inverse, so applying the key again restores the payload: 0x7F ^ 0x37 is 'H'. The
// view must start at the first payload byte, because the key position is counted from there; the
// fifth byte uses key[0] again.
std::string unmask(std::string_view masked, MaskKey key) {
  std::string out(masked);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ key[i % 4]);
  }
  return out;
}

TEST(WsFrameEncoder, ClientFramesHaveExactBytes) {
  const std::string hello_masked = bytes({0x7F, 0x9F, 0x4D, 0x51, 0x58});
  const std::string key = bytes({0x37, 0xFA, 0x21, 0x3D});
  struct Case {
    const char* name;
    std::expected<std::string, std::string> encoded;
    std::string expected;
  };
  // The second byte is the mask bit plus the payload length, so "Hello" gives 0x85. A close
  // payload is masked as one run: code 1000 (0x03, 0xE8) becomes 0x34, 0x12, and a reason
  // continues with the third key byte.
  const std::vector<Case> cases = {
      {"text", encode_client_frame(Opcode::Text, "Hello", kRfcKey),
       bytes({0x81, 0x85}) + key + hello_masked},
      {"binary", encode_client_frame(Opcode::Binary, "Hello", kRfcKey),
       bytes({0x82, 0x85}) + key + hello_masked},
      {"ping", encode_client_frame(Opcode::Ping, "Hello", kRfcKey),
       bytes({0x89, 0x85}) + key + hello_masked},
      {"pong", encode_client_frame(Opcode::Pong, "Hello", kRfcKey),
       bytes({0x8A, 0x85}) + key + hello_masked},
      {"empty pong", encode_client_frame(Opcode::Pong, "", kRfcKey), bytes({0x8A, 0x80}) + key},
      {"close without status code", encode_client_close(kRfcKey), bytes({0x88, 0x80}) + key},
      {"close 1000", encode_client_close(1000, "", kRfcKey),
       bytes({0x88, 0x82}) + key + bytes({0x03 ^ 0x37, 0xE8 ^ 0xFA})},
      {"close 1001 with reason", encode_client_close(1001, "ok", kRfcKey),
       bytes({0x88, 0x84}) + key + bytes({0x03 ^ 0x37, 0xE9 ^ 0xFA, 'o' ^ 0x21, 'k' ^ 0x3D})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops before the dereference below, which is undefined when there is no value. The error
    // text is read only if the assertion fails.
    ASSERT_TRUE(c.encoded.has_value()) << c.encoded.error();
    EXPECT_EQ(*c.encoded, c.expected);
  }
}

TEST(WsFrameEncoder, LongPayloadsUseExtendedLengths) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // Sizes on both sides of each switch in length format: 125 still fits the second byte, 126 to
  // 65535 take two more bytes, and 65536 takes eight.
  const std::vector<Case> cases = {
      {125, bytes({0x82, 0x80 | 125})},
      {126, bytes({0x82, 0xFE, 0x00, 0x7E})},
      {65535, bytes({0x82, 0xFE, 0xFF, 0xFF})},
      {65536, bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    // Neighbouring bytes differ and all 256 values appear before the pattern repeats, so a shifted
    // or dropped byte shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const auto encoded = encode_client_frame(Opcode::Binary, payload, kRfcKey);
    ASSERT_TRUE(encoded.has_value());
    // The 4 is the mask key between header and payload. Checking the size first keeps the substr
    // calls below within range.
    ASSERT_EQ(encoded->size(), c.header.size() + 4 + c.size);
    EXPECT_EQ(encoded->substr(0, c.header.size()), c.header);
    EXPECT_EQ(unmask(std::string_view(*encoded).substr(c.header.size() + 4), kRfcKey), payload);
  }
}

TEST(WsFrameEncoder, UnmaskedFramesRoundTripThroughTheParser) {
  std::string stream;
  const std::string big(70000, 'z');
  ASSERT_TRUE(append_frame(stream, Opcode::Binary, big, std::nullopt).has_value());
  // Passing false leaves the message open, so the ping and the continuation that follow land
  // inside it.
  ASSERT_TRUE(append_frame(stream, Opcode::Text, "frag", std::nullopt, false).has_value());
  ASSERT_TRUE(append_frame(stream, Opcode::Ping, "x", std::nullopt).has_value());
  ASSERT_TRUE(append_frame(stream, Opcode::Continuation, "ment", std::nullopt).has_value());
  const Outcome outcome = run(stream, 5, kDefaultMaxMessageSize);
  EXPECT_FALSE(outcome.error_code.has_value());
  // The ping comes out before the text, because "frag" is held until "ment" completes it.
  EXPECT_EQ(outcome.messages, (std::vector<Got>{binary(big), ping("x"), text("fragment")}));
}

TEST(WsFrameEncoder, RefusesFramesThatCannotBeSent) {
  const std::string long_control(126, 'a');
  EXPECT_FALSE(encode_client_frame(Opcode::Ping, long_control, kRfcKey).has_value());
  EXPECT_FALSE(encode_client_frame(Opcode::Pong, long_control, kRfcKey).has_value());
  // Close is refused here even with an empty payload; close frames go through encode_client_close.
  EXPECT_FALSE(encode_client_frame(Opcode::Close, "", kRfcKey).has_value());
  EXPECT_FALSE(encode_client_frame(Opcode::Continuation, "", kRfcKey).has_value());
  EXPECT_FALSE(encode_client_close(1005, "", kRfcKey).has_value());
  // The status code takes two of the 125 bytes allowed, so a reason of 124 makes 126 and fails,
  // while 123 just fits.
  EXPECT_FALSE(encode_client_close(1000, std::string(124, 'r'), kRfcKey).has_value());
  EXPECT_TRUE(encode_client_close(1000, std::string(123, 'r'), kRfcKey).has_value());
  std::string out;
  // Control frames cannot be fragmented, so a ping that is not final is refused.
  EXPECT_FALSE(append_frame(out, Opcode::Ping, "", std::nullopt, false).has_value());
}

TEST(WsHandshake, RfcExampleKeyAndAccept) {
  const std::string nonce = "the sample nonce";
  std::array<std::uint8_t, 16> random{};
  // The nonce is exactly 16 characters, so it fills the array without running past its end.
  std::copy(nonce.begin(), nonce.end(), random.begin());
  const std::string key = make_handshake_key(random);
  EXPECT_EQ(key, "dGhlIHNhbXBsZSBub25jZQ==");
  // The accept value is computed from the encoded key text, not from the 16 raw bytes.
  EXPECT_EQ(expected_accept(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ladderline::ws_frame
