/*
 * Turns WebSocket frames into messages and back, and computes the two base64 values of the upgrade
 * handshake, working on memory buffers alone. `Parser::parse` is a resumable state machine: it
 * collects a header, has `start_frame` check it, takes the payload and lets `finish_frame` build
 * the message, keeping any partial frame for the next call. It returns at the first complete
 * message, so the caller must pass the bytes behind `consumed` in again. After an error the parser
 * answers every later call with that same error. The client encoders all build their bytes through
 * `append_frame`.
 */
#include "ladderline/ws_frame.hpp"

#include "ladderline/utf8.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ladderline::ws_frame {
namespace {

// Fixed by the WebSocket protocol: both sides hash it behind the handshake key, so any change
// makes the accept values differ.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_control(Opcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

// Runs before a header nibble is cast to `Opcode`, so the `default` case in `finish_frame` can
// only be Close.
bool is_known_opcode(std::uint8_t op) {
  return op == 0x0 || op == 0x1 || op == 0x2 || op == 0x8 || op == 0x9 || op == 0xA;
}

// Status codes a peer may put on the wire (RFC 6455 7.4 and the IANA registry); 1004-1006 and
// 1015 are reserved for local use and never sent.
bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Four characters for every started group of three bytes: 16 bytes give 24 characters, 20 give 28.
// `EVP_EncodeBlock` also writes a terminating NUL that its result does not count; it lands on the
// string's own terminator.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

Parser::Parser(std::size_t max_message_size) : max_message_size_(max_message_size) {}

// Stores the error as well as returning it, which is what makes a failure permanent: `parse` looks
// at `failed_` before anything else.
std::expected<ParseStep, ProtocolError> Parser::fail(std::uint16_t code, std::string text) {
  failed_ = ProtocolError{code, std::move(text)};
  return std::unexpected(*failed_);
}

// Checks a complete header and records the frame's fields. The checks that need only the first
// two bytes run in `parse` as soon as those arrive, so a stream fed byte by byte fails at the
// same point as one fed whole.
std::expected<void, ProtocolError> Parser::start_frame() {
  const std::uint8_t len7 = header_[1] & 0x7F;
  std::uint64_t size = len7;
  if (len7 == 126) {
    size = (std::uint64_t{header_[2]} << 8) | header_[3];
    // Each length has to use its shortest form: 125 sent behind the 126 marker is refused, 126 is
    // the first value accepted here.
    if (size < 126) {
      return std::unexpected(ProtocolError{kCloseProtocolError, "non-minimal 16-bit length"});
    }
  } else if (len7 == 127) {
    size = 0;
    for (int i = 2; i < 10; ++i) size = (size << 8) | header_[i];
    if ((size >> 63) != 0) {
      return std::unexpected(ProtocolError{kCloseProtocolError, "64-bit length with top bit set"});
    }
    if (size <= 0xFFFF) {
      return std::unexpected(ProtocolError{kCloseProtocolError, "non-minimal 64-bit length"});
    }
  }
  // Bounds the whole message before any of this frame's payload is gathered. `message_` holds the
  // earlier fragments: with a limit of 100 and 60 bytes gathered, a fragment of 40 passes and one
  // of 41 fails. The `min` keeps the unsigned subtraction from wrapping. Control frames skip this,
  // as their length was already limited in `parse`.
  if (!is_control(opcode_) &&
      size > max_message_size_ - std::min(max_message_size_, message_.size())) {
    return std::unexpected(ProtocolError{
        kCloseMessageTooBig, fmt::format("message larger than {} bytes", max_message_size_)});
  }
  payload_size_ = size;
  payload_have_ = 0;
  in_payload_ = true;
  return {};
}

std::expected<ParseStep, ProtocolError> Parser::finish_frame(std::string_view payload,
                                                             std::size_t consumed) {
  // Reset first, so that the next byte is read as a new header whichever way this frame ends.
  in_payload_ = false;
  header_have_ = 0;
  Message message;
  if (is_control(opcode_)) {
    message.payload = payload;
    switch (opcode_) {
      case Opcode::Ping:
        message.kind = MessageKind::Ping;
        break;
      case Opcode::Pong:
        message.kind = MessageKind::Pong;
        break;
      default: {
        message.kind = MessageKind::Close;
        if (payload.size() == 1) return fail(kCloseProtocolError, "close payload of one byte");
        if (payload.size() >= 2) {
          // The code is big-endian: 0x03 0xE8 gives 1000. Without the casts to unsigned, a `char`
          // of 0xE8 could sign-extend and spoil the upper bits.
          const auto code = static_cast<std::uint16_t>(
              (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
          if (!is_sendable_close_code(code)) {
            return fail(kCloseProtocolError, fmt::format("invalid close code {}", code));
          }
          message.close_code = code;
          message.close_reason = payload.substr(2);
          if (!utf8::is_valid(message.close_reason)) {
            return fail(kCloseInvalidPayload, "invalid UTF-8 in close reason");
          }
        }
        break;
      }
    }
    return ParseStep{consumed, message};
  }

  // A continuation frame carries no type of its own, so the opcode of the message's first frame is
  // remembered and decides between text and binary.
  const Opcode first = fragmented_.value_or(opcode_);
  if (!fin_) {
    fragmented_ = first;
    return ParseStep{consumed, std::nullopt};
  }
  fragmented_.reset();
  message.kind = first == Opcode::Text ? MessageKind::Text : MessageKind::Binary;
  message.payload = payload;
  // Checked only on the complete message, because a multi-byte character may be split across two
  // fragments.
  if (message.kind == MessageKind::Text && !utf8::is_valid(payload)) {
    return fail(kCloseInvalidPayload, "invalid UTF-8 in text message");
  }
  return ParseStep{consumed, message};
}

std::expected<ParseStep, ProtocolError> Parser::parse(std::string_view data) {
  if (failed_) return std::unexpected(*failed_);
  std::size_t pos = 0;
  // The second condition lets a frame with an empty payload finish even when its header was the
  // last of the input; otherwise it would wait for the next bytes.
  while (pos < data.size() || (in_payload_ && payload_have_ == payload_size_)) {
    if (!in_payload_) {
      // Header bytes, collected across calls.
      std::size_t want = 2;
      // The second byte tells how long the header is: 2 bytes in all, 4 behind the marker 126, 10
      // behind 127.
      if (header_have_ >= 2) {
        const std::uint8_t len7 = header_[1] & 0x7F;
        want = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      }
      const std::size_t take = std::min(want - header_have_, data.size() - pos);
      std::memcpy(header_.data() + header_have_, data.data() + pos, take);
      header_have_ += take;
      pos += take;
      if (header_have_ < want) break;
      if (want == 2) {
        const std::uint8_t b0 = header_[0];
        const std::uint8_t b1 = header_[1];
        if ((b0 & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set");
        if (!is_known_opcode(b0 & 0x0F)) {
          return fail(kCloseProtocolError, fmt::format("reserved opcode {:#x}", b0 & 0x0F));
        }
        if ((b1 & 0x80) != 0) return fail(kCloseProtocolError, "masked frame from server");
        fin_ = (b0 & 0x80) != 0;
        opcode_ = static_cast<Opcode>(b0 & 0x0F);
        if (is_control(opcode_)) {
          if (!fin_) return fail(kCloseProtocolError, "fragmented control frame");
          // The markers 126 and 127 exceed the limit too, so a control frame never gets as far as
          // an extended length.
          if ((b1 & 0x7F) > kMaxControlPayload) {
            return fail(kCloseProtocolError, "control frame longer than 125 bytes");
          }
        } else if (opcode_ == Opcode::Continuation && !fragmented_) {
          return fail(kCloseProtocolError, "continuation frame without a message");
        } else if (opcode_ != Opcode::Continuation && fragmented_) {
          return fail(kCloseProtocolError, "new message inside a fragmented message");
        }
        // `want` is worked out again on the next pass, now with the extended length; the checks
        // above do not run twice, since `want` is then 4 or 10.
        if ((b1 & 0x7F) >= 126) continue;  // extended length follows
      }
      if (auto started = start_frame(); !started) {
        failed_ = started.error();
        return std::unexpected(*failed_);
      }
      // Only the control buffer is emptied: `message_` may hold fragments of a message that this
      // control frame interrupts.
      if (is_control(opcode_)) control_.clear();
      continue;
    }

    // Payload. A whole frame present in this call's input is used in place when it is a
    // complete message or a control frame; everything else is gathered.
    const std::uint64_t missing = payload_size_ - payload_have_;
    const bool single = !is_control(opcode_) && fin_ && !fragmented_;
    // The view returned here points into the caller's `data`, so it lasts only as long as those
    // bytes do. A frame whose payload has partly arrived, or that belongs to a fragmented message,
    // is copied instead.
    if (payload_have_ == 0 && missing <= data.size() - pos && (single || is_control(opcode_))) {
      const std::string_view payload = data.substr(pos, static_cast<std::size_t>(missing));
      pos += payload.size();
      payload_have_ = payload_size_;
      return finish_frame(payload, pos);
    }
    // Separate buffers let a ping arrive between two fragments, itself in pieces, without mixing
    // its bytes into the message.
    std::string& gather = is_control(opcode_) ? control_ : message_;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, data.size() - pos));
    gather.append(data.substr(pos, take));
    pos += take;
    payload_have_ += take;
    if (payload_have_ < payload_size_) break;
    if (is_control(opcode_)) {
      // The message is a view into `out_`, which stays untouched until another gathered frame
      // completes, while `control_` is free for new bytes.
      out_.swap(control_);
      control_.clear();
      return finish_frame(out_, pos);
    }
    if (!fin_) {
      // The fragment's bytes are already in `message_`, so no payload is passed; the call records
      // the message type and readies the parser for the next header.
      if (auto step = finish_frame({}, pos); !step) return step;
      continue;
    }
    out_.swap(message_);
    message_.clear();
    return finish_frame(out_, pos);
  }
  // All input was taken in without completing a message; what is unfinished stays in the members.
  return ParseStep{data.size(), std::nullopt};
}

std::expected<void, std::string> append_frame(std::string& out, Opcode opcode,
                                              std::string_view payload, std::optional<MaskKey> mask,
                                              bool fin) {
  // Both checks come before the first `push_back`, so a refused frame leaves `out` as it was.
  // `payload` must not point into `out`, which may reallocate while the header is written.
  if (is_control(opcode)) {
    if (payload.size() > kMaxControlPayload) {
      return std::unexpected(
          fmt::format("control frame payload of {} bytes (at most 125)", payload.size()));
    }
    if (!fin) return std::unexpected(std::string("control frames cannot be fragmented"));
  }
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
  }
  if (!mask) {
    out.append(payload);
    return {};
  }
  out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  const std::size_t body = out.size();
  out.append(payload);
  char* p = out.data() + body;
  // The payload is masked in its copy inside `out`, leaving the caller's bytes alone; `i & 3`
  // repeats the four key bytes, starting with the first at the payload's first byte.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    p[i] = static_cast<char>(static_cast<std::uint8_t>(p[i]) ^ (*mask)[i & 3]);
  }
  return {};
}

std::expected<std::string, std::string> encode_client_frame(Opcode opcode, std::string_view payload,
                                                            MaskKey key) {
  // Close frames go through `encode_client_close`, which checks the status code and reason.
  if (opcode == Opcode::Continuation || opcode == Opcode::Close) {
    return std::unexpected(std::string("not a complete text, binary, ping or pong frame"));
  }
  std::string out;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask, so the string
  // allocates at most once.
  out.reserve(payload.size() + 14);
  if (auto appended = append_frame(out, opcode, payload, key); !appended) {
    return std::unexpected(appended.error());
  }
  return out;
}

std::string encode_client_close(MaskKey key) {
  std::string out;
  // An empty close payload can never fail the control-frame checks.
  (void)append_frame(out, Opcode::Close, {}, key);
  return out;
}

std::expected<std::string, std::string> encode_client_close(std::uint16_t code,
                                                            std::string_view reason, MaskKey key) {
  if (!is_sendable_close_code(code)) {
    return std::unexpected(fmt::format("close code {} may not be sent", code));
  }
  if (!utf8::is_valid(reason)) return std::unexpected(std::string("close reason is not UTF-8"));
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  std::string out;
  // The two code bytes count towards the 125-byte limit, so a reason longer than 123 bytes fails
  // here.
  if (auto appended = append_frame(out, Opcode::Close, payload, key); !appended) {
    return std::unexpected(appended.error());
  }
  return out;
}

std::string make_handshake_key(std::span<const std::uint8_t, 16> random) {
  return base64(random.data(), random.size());
}

// Hashes the key in its base64 text form, not the 16 random bytes behind it; the 20-byte digest
// gives 28 characters.
std::string expected_accept(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

}  // namespace ladderline::ws_frame
