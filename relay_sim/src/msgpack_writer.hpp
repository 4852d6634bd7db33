// Appends MessagePack values to a std::string with msgpuck's encoders (an encoder independent
// of the client's decoder). Every value is written in its smallest encoding; `raw` inserts
// bytes as they are, for hand-made encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <msgpuck.h>

namespace ladderline::relay_sim {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) : out_(out) {}

  MsgpackWriter& map(std::uint32_t size) {
    return put(mp_sizeof_map(size), [&](char* p) { return mp_encode_map(p, size); });
  }
  MsgpackWriter& array(std::uint32_t size) {
    return put(mp_sizeof_array(size), [&](char* p) { return mp_encode_array(p, size); });
  }
  MsgpackWriter& str(std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    return put(mp_sizeof_str(size), [&](char* p) { return mp_encode_str(p, text.data(), size); });
  }
  MsgpackWriter& bin(std::string_view bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    return put(mp_sizeof_bin(size), [&](char* p) { return mp_encode_bin(p, bytes.data(), size); });
  }
  MsgpackWriter& uint(std::uint64_t value) {
    return put(mp_sizeof_uint(value), [&](char* p) { return mp_encode_uint(p, value); });
  }
  // Any integer: non-negative values take the unsigned encodings, as msgpuck requires.
  MsgpackWriter& integer(std::int64_t value) {
    if (value >= 0) return uint(static_cast<std::uint64_t>(value));
    return put(mp_sizeof_int(value), [&](char* p) { return mp_encode_int(p, value); });
  }
  MsgpackWriter& float64(double value) {
    return put(mp_sizeof_double(value), [&](char* p) { return mp_encode_double(p, value); });
  }
  MsgpackWriter& float32(float value) {
    return put(mp_sizeof_float(value), [&](char* p) { return mp_encode_float(p, value); });
  }
  MsgpackWriter& boolean(bool value) {
    return put(mp_sizeof_bool(value), [&](char* p) { return mp_encode_bool(p, value); });
  }
  MsgpackWriter& nil() {
    return put(mp_sizeof_nil(), [](char* p) { return mp_encode_nil(p); });
  }
  MsgpackWriter& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  // A string key followed by a string value: the common case of a data message field.
  MsgpackWriter& field(std::string_view key, std::string_view value) { return str(key).str(value); }

 private:
  template <class Encode>
  MsgpackWriter& put(std::uint32_t size, Encode encode) {
    const std::size_t at = out_.size();
    out_.resize(at + size);
    encode(out_.data() + at);
    return *this;
  }

  std::string& out_;
};

}  // namespace ladderline::relay_sim
