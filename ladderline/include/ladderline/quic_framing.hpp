// The two byte formats the relay sends on QUIC streams, read without any transport: the
// length-prefixed message of a server's unidirectional stream and the reply line of the
// control stream. Both take bytes in whatever pieces they arrive and never take a byte past
// the end of what they read, so the rest of the stream is left unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ladderline::quic_framing {

// One message: a big-endian u32 length, then exactly that many bytes.
class StreamMessageReader {
 public:
  enum class State {
    Length,    // reading the 4-byte length
    Payload,   // reading the payload
    Complete,  // payload() holds the message
    TooLarge,  // the length is above the limit; nothing more is read
  };

  explicit StreamMessageReader(std::uint32_t max_length) : max_length_(max_length) {}

  // Bytes still needed for the current part (the rest of the length, then the rest of the
  // payload); 0 once Complete or TooLarge.
  std::size_t wanted() const;
  // Takes from the front of `bytes` what the message still needs (the length, then the
  // payload), never a byte past its end; returns how many it took.
  std::size_t feed(std::string_view bytes);

  State state() const { return state_; }
  // The announced length, once the four bytes are in.
  std::uint32_t length() const { return length_; }
  // The message, once Complete.
  std::string& payload() { return payload_; }

 private:
  std::uint32_t max_length_;
  State state_ = State::Length;
  static constexpr std::size_t kPrefixBytes = 4;
  std::size_t prefix_size_ = 0;  // bytes of the length read so far
  std::uint32_t length_ = 0;
  std::string payload_;
};

// The reply line: the bytes before the first line feed, at most `max_length` of them, which
// must be valid UTF-8. Nothing is trimmed (a carriage return stays).
class ReplyLineReader {
 public:
  enum class State {
    Reading,
    Complete,  // the line feed has been taken
    TooLarge,  // more than max_length bytes came before any line feed
  };

  explicit ReplyLineReader(std::size_t max_length) : max_length_(max_length) {}

  // Takes bytes from the front of `bytes` up to and including the first line feed, and none
  // once the line is complete or too large; returns how many it took.
  std::size_t feed(std::string_view bytes);

  State state() const { return state_; }
  // Once Complete: the line, or "invalid utf-8 sequence from index N". When TooLarge:
  // "Response too large".
  std::expected<std::string, std::string> result() const;

 private:
  std::size_t max_length_;
  State state_ = State::Reading;
  std::string line_;
};

}  // namespace ladderline::quic_framing
