/*
 * Parsed JSON is encoded by a recursive walk that writes each value to the end of a string as
 * MessagePack, containers as a count followed by their items. One-key objects with a reserved key
 * leave the walk and write bin, float32 or verbatim bytes instead. Errors travel back up as text,
 * and what was written before one stays in the string. Building a data message adds the seq
 * numbering on top and returns the bytes only on success.
 */
#include "json_msgpack.hpp"

#include <fmt/format.h>

#include "msgpack_writer.hpp"

namespace ladderline::relay_sim {
namespace {

using Json = nlohmann::ordered_json;

// Relies on is_special having passed: there is exactly one entry, and a key that is neither $f32
// nor $bin must be $raw.
std::expected<void, std::string> append_special(MsgpackWriter& w, const Json& object) {
  const std::string& key = object.begin().key();
  const Json& value = object.begin().value();
  if (key == "$f32") {
    if (!value.is_number()) return std::unexpected(std::string("$f32 needs a number"));
    w.float32(value.get<float>());
    return {};
  }
  if (!value.is_string()) return std::unexpected(fmt::format("{} needs a hex string", key));
  auto bytes = from_hex(value.get_ref<const std::string&>());
  if (!bytes) return std::unexpected(fmt::format("{}: {}", key, bytes.error()));
  if (key == "$bin") {
    w.bin(*bytes);
  } else {
    w.raw(*bytes);
  }
  return {};
}

// A reserved key next to a second one has no special meaning: {"$bin":"00","x":1} is written as a
// plain map of two.
bool is_special(const Json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const std::string& key = value.begin().key();
  return key == "$bin" || key == "$f32" || key == "$raw";
}

std::expected<void, std::string> append(MsgpackWriter& w, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      w.nil();
      return {};
    case Json::value_t::boolean:
      w.boolean(value.get<bool>());
      return {};
    case Json::value_t::number_integer:
      w.integer(value.get<std::int64_t>());
      return {};
    // The JSON parser stores 5 as unsigned and -5 as signed, so non-negative numbers from a script
    // arrive here.
    case Json::value_t::number_unsigned:
      w.uint(value.get<std::uint64_t>());
      return {};
    case Json::value_t::number_float:
      w.float64(value.get<double>());
      return {};
    case Json::value_t::string:
      w.str(value.get_ref<const std::string&>());
      return {};
    case Json::value_t::array:
      // The count goes out before the items, so an item that fails leaves a header promising more
      // than follows.
      w.array(static_cast<std::uint32_t>(value.size()));
      for (const auto& item : value) {
        if (auto ok = append(w, item); !ok) return ok;
      }
      return {};
    case Json::value_t::object:
      if (is_special(value)) return append_special(w, value);
      w.map(static_cast<std::uint32_t>(value.size()));
      for (const auto& [key, item] : value.items()) {
        w.str(key);
        if (auto ok = append(w, item); !ok) return ok;
      }
      return {};
    default:
      return std::unexpected(std::string("value has no MessagePack form"));
  }
}

}  // namespace

std::expected<void, std::string> append_json_as_msgpack(std::string& out, const Json& value) {
  MsgpackWriter w(out);
  return append(w, value);
}

std::expected<std::string, std::string> encode_data_message(const Json& object,
                                                            std::uint64_t& next_seq) {
  if (!object.is_object()) return std::unexpected(std::string("a data message must be an object"));
  std::string out;
  MsgpackWriter w(out);
  const auto given = object.find("seq");
  if (given == object.end()) {
    // With next_seq 7, {"type":"trade","price":10.5} becomes a map of three starting with seq 7,
    // and next_seq becomes 8.
    w.map(static_cast<std::uint32_t>(object.size() + 1)).str("seq").uint(next_seq);
    ++next_seq;
  } else {
    w.map(static_cast<std::uint32_t>(object.size()));
    // A given seq of 41 sets next_seq to 42; -1, 1.5 or a string is sent as written and leaves the
    // counter alone.
    if (given->is_number_unsigned() ||
        (given->is_number_integer() && given->get<std::int64_t>() >= 0)) {
      next_seq = given->get<std::uint64_t>() + 1;
    }
  }
  for (const auto& [key, item] : object.items()) {
    w.str(key);
    if (auto ok = append(w, item); !ok)
      return std::unexpected(fmt::format("\"{}\": {}", key, ok.error()));
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(std::string("odd number of hex digits"));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    // The position is that of the pair's first digit, so "000g" reports 2.
    if (hi < 0 || lo < 0) return std::unexpected(fmt::format("not a hex digit at {}", i));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up don't shift to a negative index into kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace ladderline::relay_sim
