/*
 * Collects one length-prefixed message, or one newline-ended reply line, from chunks of any size.
 * Both feed() methods return how many bytes they took, so bytes that follow the message stay with
 * the caller. Once a reader is complete or too large, it takes nothing more.
 */
#include "ladderline/quic_framing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ladderline/utf8.hpp"

namespace ladderline::quic_framing {

std::size_t StreamMessageReader::wanted() const {
  switch (state_) {
    case State::Length:
      return kPrefixBytes - prefix_size_;
    case State::Payload:
      return length_ - payload_.size();
    case State::Complete:
    case State::TooLarge:
      break;
  }
  return 0;
}

std::size_t StreamMessageReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  if (state_ == State::Length) {
    // Big-endian, and possibly a byte at a time.
    while (taken < bytes.size() && prefix_size_ < kPrefixBytes) {
      // The cast stops a byte such as 0xFF from sign-extending over the length; 0x01 then 0x2C
      // adds up to 1 * 256 + 44 = 300.
      length_ = (length_ << 8) | static_cast<unsigned char>(bytes[taken++]);
      ++prefix_size_;
    }
    if (prefix_size_ < kPrefixBytes) return taken;
    // Checked before any payload is stored. A length of 0 passes and reaches Complete within this
    // same call.
    if (length_ > max_length_) {
      state_ = State::TooLarge;
      return taken;
    }
    state_ = State::Payload;
  }
  if (state_ == State::Payload) {
    const auto n = std::min(bytes.size() - taken, wanted());
    payload_.append(bytes.substr(taken, n));
    taken += n;
    if (payload_.size() == length_) state_ = State::Complete;
  }
  return taken;
}

std::size_t ReplyLineReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (state_ == State::Reading && taken < bytes.size()) {
    const char byte = bytes[taken++];
    if (byte == '\n') {
      state_ = State::Complete;
      break;
    }
    line_ += byte;
    // With a limit of 4, four bytes and a newline complete the line; a fifth byte before the
    // newline is too large.
    if (line_.size() > max_length_) state_ = State::TooLarge;
  }
  return taken;
}

std::expected<std::string, std::string> ReplyLineReader::result() const {
  if (state_ == State::TooLarge) return std::unexpected(std::string("Response too large"));
  if (const auto valid = utf8::valid_prefix(line_); valid != line_.size())
    return std::unexpected(fmt::format("invalid utf-8 sequence from index {}", valid));
  return line_;
}

}  // namespace ladderline::quic_framing
