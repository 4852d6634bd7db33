// JSON string literals written by hand: the one escaper behind the control messages sent to
// the relay and the events sent to the page.
//
// It writes straight into storage the caller sized from `string_bound`, because the page's
// depth update writes thousands of strings per second and an append per character costs more
// than the character. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "ladderline/utf8.hpp"

namespace ladderline::json_text {

// What becomes of the bytes at or above 0x80.
enum class NonAscii {
  // Copied as they are: a control message carries the user's own symbol and key, which the
  // relay must receive byte for byte.
  Verbatim,
  // A byte that starts no well-formed UTF-8 sequence becomes U+FFFD, and U+2028 and U+2029 are
  // written as escapes (valid JSON, but they end a line in older JavaScript): the page always
  // gets JSON it can read, whatever the relay sent.
  Sanitized,
};

// The most bytes `write_string` writes for `text`, quotes included: a byte grows to at most six
// ("\u001f"), U+2028 from three to six, a stray byte to the three of U+FFFD.
constexpr std::size_t string_bound(std::string_view text) noexcept {
  return 6 * text.size() + 2;
}

namespace detail {

inline char* put(char* p, std::string_view literal) noexcept {
  std::memcpy(p, literal.data(), literal.size());
  return p + literal.size();
}

// The escape of one ASCII byte that JSON does not allow bare in a string.
inline char* put_escape(char* p, unsigned char c) noexcept {
  constexpr std::string_view kHex = "0123456789abcdef";
  switch (c) {
    case '"':
      return put(p, "\\\"");
    case '\\':
      return put(p, "\\\\");
    case '\b':
      return put(p, "\\b");
    case '\f':
      return put(p, "\\f");
    case '\n':
      return put(p, "\\n");
    case '\r':
      return put(p, "\\r");
    case '\t':
      return put(p, "\\t");
    default:
      p = put(p, "\\u00");
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
      return p;
  }
}

}  // namespace detail

// Writes `text` as a JSON string literal at `p`, which has room for `string_bound(text)` bytes,
// and returns the end of what it wrote. '"', '\' and the bytes below 0x20 are escaped: the
// short forms where JSON has one (\b \f \n \r \t), else \u00XX in lower-case hex. Every other
// ASCII byte, DEL included, is copied; bytes from 0x80 up as `non_ascii` says.
inline char* write_string(char* p, std::string_view text, NonAscii non_ascii) noexcept {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  *p++ = '"';
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c != '"' && c != '\\') && (c < 0x80 || non_ascii == NonAscii::Verbatim)) {
      ++i;
      continue;
    }
    p = detail::put(p, text.substr(plain_from, i - plain_from));
    if (c < 0x80) {
      p = detail::put_escape(p, c);
      ++i;
    } else if (const std::size_t n = utf8::sequence_length(text, i); n == 0) {
      p = detail::put(p, kReplacement);
      ++i;
    } else if (n == 3 && text[i] == '\xE2' && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      p = detail::put(p, text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += n;
    } else {
      p = detail::put(p, text.substr(i, n));
      i += n;
    }
    plain_from = i;
  }
  p = detail::put(p, text.substr(plain_from));
  *p++ = '"';
  return p;
}

// Appends what `write_string` writes.
inline void append_string(std::string& out, std::string_view text, NonAscii non_ascii) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + string_bound(text), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_string(data + old, text, non_ascii) - data);
  });
}

}  // namespace ladderline::json_text
