// JSON written by hand (scripts, tests) turned into relay data messages.
//
// JSON integers become MessagePack integers (smallest encoding), numbers with a fraction or
// exponent become float64, strings str, arrays and objects array and map in their given order.
// Three one-key objects give encodings JSON cannot express:
//   {"$bin": "HEX"}  MessagePack bin with those bytes
//   {"$f32": 1.5}    float32
//   {"$raw": "HEX"}  the bytes inserted as they are (any encoding, valid or not)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ladderline::relay_sim {

[[nodiscard]] std::expected<void, std::string> append_json_as_msgpack(
    std::string& out, const nlohmann::ordered_json& value);

// A data message: `object` encoded as a map, with "seq" = `next_seq` put first unless the object
// has its own "seq". Afterwards `next_seq` is one past the message's seq when that seq is an
// unsigned integer, so later messages count on from it.
[[nodiscard]] std::expected<std::string, std::string> encode_data_message(
    const nlohmann::ordered_json& object, std::uint64_t& next_seq);

// Value of one hex digit (either case), or -1.
[[nodiscard]] int hex_digit(char c);

// Hex text (upper or lower case, no separators) to bytes.
[[nodiscard]] std::expected<std::string, std::string> from_hex(std::string_view hex);
[[nodiscard]] std::string to_hex(std::string_view bytes);

}  // namespace ladderline::relay_sim
