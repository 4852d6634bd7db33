/*
 * Checks the decoding of binary relay messages, the exact text of the control messages, and the
 * sorting of the relay's JSON texts. Small builders make MessagePack bytes, including encodings
 * the ordinary encoder would not choose, and tables pair those bytes with the expected envelope or
 * with words of the expected error. The table of accepted messages is used twice, once whole and
 * once cut at each length. A further test decodes the same entries in two orders and demands the
 * same outcome, which ties the decoder's quick path to its general one.
 */
#include "ladderline/l2_types.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msgpack_builder.hpp"

namespace ladderline::l2_types {

// GoogleTest finds this by the argument's type, so it stands in the envelope's own namespace and
// outside the unnamed one. It prints the sequence number and the index of the message kind, not
// the fields.
void PrintTo(const L2Envelope& e, std::ostream* os) {
  *os << "{seq=" << e.seq << " kind=" << e.message.index() << "}";
}

namespace {

using testing::array;
using testing::bin;
using testing::encode;
using testing::f32;
using testing::map;
using testing::Mp;
using testing::nil;
using testing::raw;

// `s` as a str8, str16 or str32: encodings msgpuck never picks for short text.
std::string str8(std::string_view s) {
  // The length has one byte, so the text may hold at most 255 bytes; a longer one would get a
  // wrong length.
  return std::string{'\xd9', static_cast<char>(s.size())} + std::string(s);
}
std::string str16(std::string_view s) {
  // The high length byte is fixed at zero, so this too is limited to 255 bytes. The brace list
  // keeps the zero byte, where a plain C string would end at it.
  return std::string{'\xda', '\0', static_cast<char>(s.size())} + std::string(s);
}
std::string str32(std::string_view s) {
  // The three upper length bytes are fixed at zero, which again limits the text to 255 bytes.
  return std::string{'\xdb', '\0', '\0', '\0', static_cast<char>(s.size())} + std::string(s);
}

// `levels` arrays, each the only element of the one around it.
std::string nested_arrays(int levels) {
  // Byte 0x91 opens an array of one element and 0x90 is an empty array, so 3 levels are 91 91 90.
  // It needs at least 1 level: with 0 the count would wrap to a huge size. Placed inside an
  // envelope the depth grows by one, as the envelope's map is itself a level.
  return std::string(static_cast<std::size_t>(levels - 1), '\x91') + '\x90';
}

// The decoded counterpart of depth_fields. The two must hold the same values, since the tables
// compare what one encodes with what the other states.
DepthMessage abc_depth() {
  return {.symbol = "ABC",
          .position = 1,
          .operation = 0,
          .side = "bid",
          .price = 10.5,
          .size = 300,
          .exchange = "NSDQ"};
}

// The depth message's entries after "seq" and "type", for tables that vary one of them.
Mp::Map depth_fields() {
  // The order matters to callers that insert by index: position 3 is the place between operation
  // and side.
  return {{"symbol", "ABC"}, {"position", 1}, {"operation", 0},    {"side", "bid"},
          {"price", 10.5},   {"size", 300},   {"exchange", "NSDQ"}};
}

// A message made of the given entries, in order.
std::string message(std::initializer_list<std::pair<Mp, Mp>> head, Mp::Map tail = {}) {
  // The entries are kept as a sequence, not as a lookup table, so a key may occur twice and the
  // order given is the order encoded. The tests for duplicates and for late keys depend on both.
  Mp::Map m(head);
  m.insert(m.end(), tail.begin(), tail.end());
  return encode(Mp(std::move(m)));
}

std::string depth_with(std::string_view key, Mp value) {
  // Works on a fresh copy and changes the value in place, so the entry keeps its position. A key
  // that is not among the seven changes nothing, and the result is then a valid message; a
  // misspelt key in a rejected case would show up as an unexpected success.
  Mp::Map fields = depth_fields();
  for (auto& [k, v] : fields) {
    if (std::get<std::string>(k.value) == key) v = value;
  }
  return message({{"seq", 1}, {"type", "depth"}}, fields);
}

std::string depth_without(std::string_view key) {
  // Removes the entry before encoding, so the map's count shrinks with it: the message is well
  // formed and merely lacks a field. An unknown key leaves all seven in place.
  Mp::Map fields = depth_fields();
  std::erase_if(fields, [&](const auto& e) { return std::get<std::string>(e.first.value) == key; });
  return message({{"seq", 1}, {"type", "depth"}}, fields);
}

std::string snapshot_with(Mp bids) {
  // The asks are an empty list, so whatever error arises comes from the bids. The value goes in as
  // it is, which lets a case pass a map or a text where a list belongs.
  return message(
      {{"seq", 1}, {"type", "snapshot"}, {"symbol", "ABC"}, {"bids", bids}, {"asks", array({})}});
}

// One message that must decode, with the envelope it must give. The name appears in the failure
// output, because the loops below run many cases in one test.
struct Accepted {
  std::string name;
  std::string bytes;
  L2Envelope expected;
};

// The prefix test also runs over this table, so a new entry must satisfy both: it decodes as
// stated, and cutting its value short anywhere reports missing bytes.
std::vector<Accepted> accepted_cases() {
  const DepthMessage depth = abc_depth();
  // Stands for a depth message whose exchange entry is left out, which is allowed; a missing side
  // or symbol is an error in the rejected table.
  DepthMessage no_exchange = depth;
  no_exchange.exchange = "";
  // The volume and the price are doubles here although some cases encode integers: an integer is
  // accepted for a floating point field, so 1000 reads as 1000.0. The reverse is refused, as the
  // cases with size 2.0 show.
  const RtVolumeMessage rt{.symbol = "ABC", .total_volume = 1000.0, .vwap = 12.5};
  const SnapshotEntry bid{.position = 0, .side = "bid", .price = 10.5, .size = 300, .exchange = ""};
  const SnapshotEntry ask{
      .position = 2, .side = "ask", .price = 10.75, .size = 100, .exchange = "ARCA"};
  // The relay's own layout, with a one-byte map header for its 9 entries: seq, type and the seven
  // depth fields. The map16 and map32 cases cut off that byte and put a longer header with the
  // same count 9 in front, so a change in the number of entries must be followed there.
  const std::string depth_map =
      testing::encode(testing::relay_depth(1, "ABC", 1, 0, "bid", 10.5, 300, "NSDQ"));

  // The type may be a name or an index in any unsigned width: 0 is depth, 2 is rt_volume and 6 is
  // luld. Integers are judged by value and not by encoding, so the int16 bytes 01 2c give the size
  // 300. A snapshot row may be an array of 4 or 5 elements or a map. The largest uint64 as a price
  // is accepted with rounding, since a double cannot hold all its digits. In the deepest case 1023
  // arrays plus the envelope's map make exactly 1024 levels.
  std::vector<Accepted> cases = {
      {"rt_volume with an integer volume",
       message({{"seq", 7}, {"type", "rt_volume"}, {"symbol", "ABC"}, {"total_volume", 1000},
                {"vwap", 12.5}}),
       {7, rt}},
      {"unknown key ignored",
       message({{"seq", 7}, {"type", "rt_volume"}, {"symbol", "ABC"}, {"total_volume", 1000},
                {"vwap", 12.5}, {"ts", 1.7e9}}),
       {7, rt}},
      {"depth in the relay's shape", depth_map, {1, depth}},
      {"depth without exchange", depth_without("exchange"), {1, no_exchange}},
      {"type by index, positive fixint",
       message({{"seq", 1}, {"type", 0}}, depth_fields()), {1, depth}},
      {"type by index, uint8", message({{"seq", 1}, {"type", raw({0xcc, 0})}}, depth_fields()),
       {1, depth}},
      {"type by index, uint16",
       message({{"seq", 1}, {"type", raw({0xcd, 0, 0})}}, depth_fields()), {1, depth}},
      {"type by index, uint32",
       message({{"seq", 1}, {"type", raw({0xce, 0, 0, 0, 0})}}, depth_fields()), {1, depth}},
      {"type by index, uint64",
       message({{"seq", 1}, {"type", raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 2})}},
               {{"symbol", "ABC"}, {"total_volume", 1000}, {"vwap", 12.5}}),
       {1, rt}},
      {"type as bin", message({{"seq", 1}, {"type", bin("depth")}}, depth_fields()), {1, depth}},
      {"type as str8", message({{"seq", 1}, {"type", raw(str8("depth"))}}, depth_fields()),
       {1, depth}},
      {"type after the fields", message({{"seq", 1}}, [] {
         // With the type at the end, the decoder meets the fields before it knows which kind they
         // belong to, so it has to keep them until then.
         Mp::Map m = depth_fields();
         m.emplace_back("type", "depth");
         return m;
       }()),
       {1, depth}},
      {"type last, seq between the fields", [] {
         Mp::Map m = depth_fields();
         // Puts seq after symbol, position and operation, so an envelope key turns up in the
         // middle of fields that still wait for their type.
         m.insert(m.begin() + 3, {"seq", 1});
         m.emplace_back("type", "depth");
         return encode(Mp(std::move(m)));
       }(),
       {1, depth}},
      {"more fields before type than kept inline", [] {
         Mp::Map m;
         // These 40 entries, the seven depth fields and seq make 48 entries ahead of the type. The
         // key belongs to another kind, so it cannot be dismissed before the type is known; once
         // it is, neither the extra key nor its repetition is an error.
         for (int i = 0; i < 40; ++i) m.emplace_back("vwap", i);  // not a depth field
         Mp::Map fields = depth_fields();
         m.insert(m.end(), fields.begin(), fields.end());
         m.emplace_back("seq", 1);
         m.emplace_back("type", "depth");
         return encode(Mp(std::move(m)));
       }(),
       {1, depth}},
      {"bin and str8/16/32 keys and texts",
       message({{bin("seq"), 1}, {raw(str16("type")), "depth"}, {raw(str32("symbol")), bin("ABC")},
                {raw(str8("position")), 1}, {"operation", 0}, {"side", raw(str16("bid"))},
                {"price", 10.5}, {"size", 300}, {"exchange", raw(str32("NSDQ"))}}),
       {1, depth}},
      {"map16 envelope",
       std::string("\xde\x00\x09", 3) + depth_map.substr(1), {1, depth}},
      {"map32 envelope",
       std::string("\xdf\x00\x00\x00\x09", 5) + depth_map.substr(1), {1, depth}},
      {"bytes after the first value ignored", depth_map + "\xc1\xff garbage", {1, depth}},
      {"seq: largest uint64",
       message({{"seq", std::numeric_limits<std::uint64_t>::max()}, {"type", "depth"}},
               depth_fields()),
       {std::numeric_limits<std::uint64_t>::max(), depth}},
      {"seq: non-negative int8 encoding",
       message({{"seq", raw({0xd0, 0x05})}, {"type", "depth"}}, depth_fields()), {5, depth}},
      {"numbers in unusual encodings",
       message({{"seq", 1}, {"type", "depth"}, {"symbol", "ABC"}, {"position", raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 1})},
                {"operation", raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 0})}, {"side", "bid"},
                {"price", f32(10.5f)}, {"size", raw({0xd1, 0x01, 0x2c})}, {"exchange", "NSDQ"}}),
       {1, depth}},
      {"integer limits",
       message({{"seq", 1}, {"type", "depth"}, {"symbol", "ABC"},
                {"position", std::numeric_limits<std::int32_t>::min()},
                {"operation", std::numeric_limits<std::int32_t>::max()}, {"side", "bid"},
                {"price", std::numeric_limits<std::uint64_t>::max()},
                {"size", std::numeric_limits<std::int64_t>::min()}}),
       {1, DepthMessage{.symbol = "ABC",
                        .position = std::numeric_limits<std::int32_t>::min(),
                        .operation = std::numeric_limits<std::int32_t>::max(),
                        .side = "bid",
                        .price = 18446744073709551615.0,
                        .size = std::numeric_limits<std::int64_t>::min(),
                        .exchange = ""}}},
      {"size: int64 max as uint64",
       depth_with("size", raw({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})),
       {1, [&] {
          // The bytes are an unsigned 64-bit integer, 7f followed by seven ff, whose value just
          // fits the signed field. One more is refused in the rejected table.
          DepthMessage d = depth;
          d.size = std::numeric_limits<std::int64_t>::max();
          return d;
        }()}},
      {"price: negative integer", depth_with("price", -3), {1, [&] {
         // A negative integer is a valid price as well, and converts to the same value as a
         // double.
         DepthMessage d = depth;
         d.price = -3.0;
         return d;
       }()}},
      {"text: empty and multi-byte UTF-8",
       message({{"seq", 3}, {"type", "contract_info"}, {"symbol", ""},
                {"long_name", "Zürich \xe2\x82\xac \xf0\x9f\x93\x88"}, {"industry", raw({0xd9, 0})},
                {"category", bin("")}}),
       {3, ContractInfoMessage{.symbol = "",
                               .long_name = "Zürich \xe2\x82\xac \xf0\x9f\x93\x88",
                               .industry = "",
                               .category = ""}}},
      {"trade", encode(testing::relay_trade(4, "ABC", "15:30:01", 10.5, 100, "")),
       {4, TradeMessage{.symbol = "ABC", .time = "15:30:01", .price = 10.5, .size = 100, .exchange = ""}}},
      {"depth_status", encode(testing::relay_depth_status(5, "ABC", "feed halted")),
       {5, DepthStatusMessage{.symbol = "ABC", .message = "feed halted"}}},
      {"luld with an indicator", encode(testing::relay_luld(6, "ABC", 11.0, 9.0, "LULD")),
       {6, LuldMessage{.symbol = "ABC", .limit_up = 11.0, .limit_down = 9.0, .indicator = "LULD"}}},
      {"luld with nil indicator", encode(testing::relay_luld(6, "ABC", 11.0, 9.0, nil())),
       {6, LuldMessage{.symbol = "ABC", .limit_up = 11.0, .limit_down = 9.0, .indicator = std::nullopt}}},
      {"luld without indicator",
       message({{"seq", 6}, {"type", 6}, {"symbol", "ABC"}, {"limit_up", 11}, {"limit_down", 9}}),
       {6, LuldMessage{.symbol = "ABC", .limit_up = 11.0, .limit_down = 9.0, .indicator = std::nullopt}}},
      {"snapshot rows as arrays of 4 and 5 and as maps",
       encode(testing::relay_snapshot(
           8, "ABC",
           {array({0, "bid", 10.5, 300}),
            map({{"size", 100}, {"note", map({{"x", array({1, 2})}})}, {"price", 10.75},
                 {"exchange", "ARCA"}, {"side", "ask"}, {"position", 2}})},
           {testing::snapshot_row(2, "ask", 10.75, 100, "ARCA")})),
       {8, SnapshotMessage{.symbol = "ABC", .bids = {bid, ask}, .asks = {ask}}}},
      {"snapshot with array16 and array32 lists",
       message({{"seq", 8}, {"type", "snapshot"}, {"symbol", "ABC"},
                {"bids", raw(std::string("\xdc\x00\x01", 3) + encode(array({0, "bid", 10.5, 300})))},
                {"asks", raw(std::string("\xdd\x00\x00\x00\x00", 5))}}),
       {8, SnapshotMessage{.symbol = "ABC", .bids = {bid}, .asks = {}}}},
      {"unknown values of every type skipped",
       message({{"seq", 1}, {"type", "depth"}},
               [] {
                 Mp::Map m = depth_fields();
                 // An unknown entry has to be skipped at its exact length, or the decoder would
                 // lose its place in the map. Keys may be integers, arrays or bytes that are not
                 // UTF-8. The key "symbols" must not match "symbol" by its beginning, and a
                 // "symbol" nested inside an unknown value must not count as the message's own.
                 m.insert(m.end(),
                          {{"n", nil()},
                           {"t", true},
                           {"f", false},
                           {"f32", f32(1.5f)},
                           {"bin", bin(std::string(300, 'x'))},
                           {"fixext1", raw({0xd4, 1, 0})},
                           {"fixext16", raw(std::string("\xd8\x01", 2) + std::string(16, 'e'))},
                           {"ext8", raw({0xc7, 2, 5, 'a', 'b'})},
                           {"ext16", raw({0xc8, 0, 1, 5, 'a'})},
                           {"ext32", raw({0xc9, 0, 0, 0, 1, 5, 'a'})},
                           {"map16", raw({0xde, 0, 1, 0xa1, 'k', 0xc0})},
                           {"nested", map({{"a", array({1, -1, "x", map({{1, 2}})})}})},
                           {"neg", raw({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
                           {"symbols", array({"not", "a", "field"})},
                           {1, "integer key"},
                           {array({1}), map({{"symbol", "XYZ"}})},
                           {bin("\xff\xfe"), 1}});
                 return m;
               }()),
       {1, depth}},
      {"fields of other kinds ignored, even twice",
       message({{"seq", 1}, {"type", "depth"}, {"vwap", 1}, {"vwap", "x"}, {"bids", 3}},
               depth_fields()),
       {1, depth}},
      {"1024 levels of nesting",
       message({{"seq", 1}, {"type", "depth"}, {"deep", raw(nested_arrays(1023))}},
               depth_fields()),
       {1, depth}},
  };
  return cases;
}

TEST(DecodeEnvelope, AcceptsEveryListedEncoding) {
  for (const Accepted& c : accepted_cases()) {
    SCOPED_TRACE(c.name);
    const auto got = decode_envelope(c.bytes);
    // Stops at the first failing case, because reading the value of a failed result would be
    // invalid; the message shows the decoder's own reason.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.expected);
  }
}

// The same bytes go in once as a span of bytes and once as text. Both forms of the call must give
// equal envelopes.
TEST(DecodeEnvelope, SpanAndStringViewAgree) {
  const std::string bytes = encode(testing::relay_depth(9, "ABC", 1, 0, "bid", 10.5, 300, "X"));
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  const auto from_span = decode_envelope(std::span<const std::uint8_t>(copy));
  const auto from_view = decode_envelope(bytes);
  ASSERT_TRUE(from_span.has_value() && from_view.has_value());
  EXPECT_EQ(*from_span, *from_view);
}

// One message that must fail, with a part of the reason. Matching a part leaves the remaining
// wording free to change.
struct Rejected {
  std::string name;
  std::string bytes;
  std::string words;  // the error text must contain these
};

// Several cases carry two faults at once and so fix which one is reported. Reordering the
// decoder's checks can break them even though the same messages are still refused.
std::vector<Rejected> rejected_cases() {
  // Serves just to give a length: the last case cuts its message by it, so that the cut falls
  // behind the bad size.
  const std::string depth_map =
      encode(testing::relay_depth(1, "ABC", 1, 0, "bid", 10.5, 300, "NSDQ"));
  // Missing bytes outrank a bad field met earlier. A missing seq, or a seq or type given twice,
  // also outranks a bad field, while a bad field outranks a missing one. The range cases sit just
  // past their limits: -2147483649 is one below the smallest int32 and 9223372036854775808 one
  // above the largest int64. A row needs 4 or 5 elements, so 3 and 6 both fail. A list that claims
  // 4294967295 rows but carries one must end with missing bytes, so the count alone must not be
  // relied on.
  return {
      {"empty input", "", "unexpected end"},
      {"top-level array", encode(array({1, "depth"})),
       "invalid type: sequence, expected struct L2Envelope"},
      {"top-level integer", encode(Mp(5)), "invalid type: integer `5`, expected struct L2Envelope"},
      {"top-level string", encode(Mp("seq")), "expected struct L2Envelope"},
      {"missing seq", message({{"type", "depth"}}, depth_fields()), "missing field `seq`"},
      {"missing seq wins over a bad type", message({{"type", "Depth"}}, depth_fields()),
       "missing field `seq`"},
      {"missing seq wins over a bad field", message({{"type", "depth"}, {"size", 2.0}}),
       "missing field `seq`"},
      {"duplicate seq", message({{"seq", 1}, {"type", "depth"}, {"seq", 2}}, depth_fields()),
       "duplicate field `seq`"},
      {"duplicate seq as bin key", message({{"seq", 1}, {bin("seq"), 1}}), "duplicate field `seq`"},
      {"duplicate type",
       message({{"seq", 1}, {"type", "depth"}, {"type", "depth"}}, depth_fields()),
       "duplicate field `type`"},
      {"duplicate type wins over a bad field",
       message({{"seq", 1}, {"type", "depth"}, {"size", 2.0}, {"type", "trade"}}),
       "duplicate field `type`"},
      {"missing type", message({{"seq", 1}}, depth_fields()), "missing field `type`"},
      {"unknown variant", message({{"seq", 1}, {"type", "Depth"}}, depth_fields()),
       "unknown variant `Depth`"},
      {"variant index 7", message({{"seq", 1}, {"type", 7}}, depth_fields()),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"variant index uint64 max",
       message({{"seq", 1}, {"type", std::numeric_limits<std::uint64_t>::max()}}),
       "expected variant index 0 <= i < 7"},
      {"negative variant index", message({{"seq", 1}, {"type", -1}}), "invalid type"},
      {"float variant", message({{"seq", 1}, {"type", 0.0}}), "invalid type: floating point"},
      {"nil variant", message({{"seq", 1}, {"type", nil()}}), "invalid type: nil"},
      {"missing side", depth_without("side"), "missing field `side`"},
      {"missing symbol", depth_without("symbol"), "missing field `symbol`"},
      {"duplicate field", message({{"seq", 1}, {"type", "depth"}, {"symbol", "X"}}, depth_fields()),
       "duplicate field `symbol`"},
      {"duplicate field before type",
       message({{"seq", 1}, {"price", 1}, {"price", 2}, {"type", "depth"}}),
       "duplicate field `price`"},
      {"bad field before type",
       message({{"seq", 1}, {"size", 2.0}, {"type", "depth"}}, depth_fields()),
       "invalid type: floating point `2`, expected i64"},
      {"first bad field wins over a missing one",
       message({{"seq", 1}, {"type", "depth"}, {"side", 1}}),
       "invalid type: integer `1`, expected a string"},
      {"size as float", depth_with("size", 2.0), "invalid type: floating point `2`, expected i64"},
      {"size above int64 max", depth_with("size", std::uint64_t{9223372036854775808ULL}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"position above int32", depth_with("position", 3000000000LL),
       "invalid value: integer `3000000000`, expected i32"},
      {"position below int32", depth_with("position", -2147483649LL),
       "invalid value: integer `-2147483649`, expected i32"},
      {"operation as float32", depth_with("operation", f32(1.0f)), "invalid type"},
      {"price as text", depth_with("price", "10.5"), "invalid type: string, expected f64"},
      {"price as nil", depth_with("price", nil()), "invalid type: nil, expected f64"},
      {"price as boolean", depth_with("price", true), "invalid type: boolean `true`"},
      {"exchange as nil", depth_with("exchange", nil()), "invalid type: nil, expected a string"},
      {"symbol as integer", depth_with("symbol", 5),
       "invalid type: integer `5`, expected a string"},
      {"symbol as array", depth_with("symbol", array({"A"})), "invalid type: sequence"},
      {"seq negative", message({{"seq", -1}, {"type", "depth"}}, depth_fields()),
       "invalid value: integer `-1`, expected u64"},
      {"seq as text", message({{"seq", "1"}, {"type", "depth"}}, depth_fields()),
       "invalid type: string, expected u64"},
      {"seq as float", message({{"seq", 1.0}, {"type", "depth"}}, depth_fields()),
       "invalid type: floating point"},
      {"indicator as integer",
       message({{"seq", 6},
                {"type", "luld"},
                {"symbol", "A"},
                {"limit_up", 1},
                {"limit_down", 1},
                {"indicator", 3}}),
       "invalid type: integer `3`, expected a string or nil"},
      {"text: overlong", depth_with("side", raw({0xa2, 0xc0, 0x80})), "invalid value"},
      {"text: overlong 3 bytes", depth_with("side", raw({0xa3, 0xe0, 0x80, 0x80})),
       "invalid value"},
      {"text: surrogate", depth_with("side", raw({0xa3, 0xed, 0xa0, 0x80})), "invalid value"},
      {"text: above U+10FFFF", depth_with("side", raw({0xa4, 0xf4, 0x90, 0x80, 0x80})),
       "invalid value"},
      {"text: lone continuation", depth_with("side", raw({0xa1, 0x80})), "invalid value"},
      {"text: cut sequence", depth_with("side", raw({0xa2, 0xe2, 0x82})), "invalid value"},
      {"text: bin with invalid UTF-8", depth_with("symbol", bin("AB\xff")), "invalid value"},
      {"text: invalid UTF-8 after 8 ASCII bytes", depth_with("symbol", bin("ABCDEFGHI\xf8")),
       "invalid value"},
      {"type: invalid UTF-8", message({{"seq", 1}, {"type", bin("\xff")}}), "invalid value"},
      {"snapshot row of 3", snapshot_with(array({array({0, "bid", 10.5})})),
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {"snapshot row of 6", snapshot_with(array({array({0, "bid", 10.5, 1, "X", 1})})),
       "invalid length 6"},
      {"snapshot row as text", snapshot_with(array({"row"})),
       "invalid type: string, expected struct SnapshotEntry"},
      {"snapshot list as map", snapshot_with(map({})), "invalid type: map, expected a sequence"},
      {"snapshot row map without size",
       snapshot_with(array({map({{"position", 0}, {"side", "bid"}, {"price", 1}})})),
       "missing field `size`"},
      {"snapshot row map with price twice",
       snapshot_with(array({map({{"price", 1}, {"price", 1}})})), "duplicate field `price`"},
      {"snapshot row size as float", snapshot_with(array({array({0, "bid", 10.5, 1.5})})),
       "invalid type: floating point `1.5`, expected i64"},
      {"nesting of 1025 levels",
       message({{"seq", 1}, {"type", "depth"}, {"deep", raw(nested_arrays(1024))}}, depth_fields()),
       "nesting deeper than 1024"},
      {"nesting in a key", message({{"seq", 1}, {raw(nested_arrays(1024)), 1}}),
       "nesting deeper than 1024"},
      {"nesting of maps", message({{"seq", 1}, {"deep", raw([] {
                                                  std::string s;
                                                  // Each round opens a map of one entry (0x81) and
                                                  // gives its key, an empty text (0xa0); the next map
                                                  // is that entry's value. The 1024 maps and the
                                                  // envelope make 1025 levels.
                                                  for (int i = 0; i < 1024; ++i) s += "\x81\xa0";
                                                  // The innermost map still lacks a value, and the nil
                                                  // byte supplies it. The message is thus complete,
                                                  // and its depth is the one thing wrong with it.
                                                  return s + '\xc0';
                                                }())}}),
       "nesting deeper than 1024"},
      {"huge bids count in a short message",
       message({{"seq", 1},
                {"type", "snapshot"},
                {"symbol", "A"},
                {"bids", raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x94, 0, 0xa1, 'b', 1, 1})}}),
       "unexpected end"},
      {"huge map count in a short message", std::string("\xdf\xff\xff\xff\xff\xa3seq\x01", 10),
       "unexpected end"},
      {"huge unknown array", message({{"seq", 1}, {"x", raw({0xdd, 0xff, 0xff, 0xff, 0xff})}}),
       "unexpected end"},
      {"huge string length", message({{"seq", 1}, {"type", raw({0xdb, 0xff, 0xff, 0xff, 0xff})}}),
       "unexpected end"},
      {"huge ext length", message({{"seq", 1}, {"x", raw({0xc9, 0xff, 0xff, 0xff, 0xff, 1})}}),
       "unexpected end"},
      {"reserved marker in an unknown value",
       message({{"seq", 1}, {"type", "depth"}, {"x", raw({0xc1})}}, depth_fields()),
       "invalid MessagePack marker 0xc1"},
      {"reserved marker as a field value", depth_with("price", raw({0xc1})),
       "invalid MessagePack marker 0xc1"},
      {"bad field followed by a cut", depth_with("size", 2.0).substr(0, depth_map.size() - 2),
       "unexpected end"},
  };
}

TEST(DecodeEnvelope, RejectsWithTheReason) {
  for (const Rejected& c : rejected_cases()) {
    SCOPED_TRACE(c.name);
    const auto got = decode_envelope(c.bytes);
    // The error may be read just when there is no value, so this has to stop the test and not
    // merely note the failure.
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text.find(c.words), std::string::npos)
        << "error text: " << got.error().text;
  }
}

// A cut message must fail on the missing bytes, whatever the cut and whatever the kind, and
// never read past the end (the sanitizer builds and the fuzzer check the latter).
// A snapshot list of `rows` rows as an array32, row i at position i.
Mp snapshot_list(std::size_t rows, std::string_view side) {
  // The header byte and the row count as four bytes, highest first: 300 rows give dd 00 00 01 2c.
  // Each cast keeps the lowest eight bits of the shifted count. Fixing the array32 form keeps the
  // header at five bytes for any count.
  std::string bytes = {'\xdd', static_cast<char>(rows >> 24), static_cast<char>(rows >> 16),
                       static_cast<char>(rows >> 8), static_cast<char>(rows)};
  for (std::size_t i = 0; i < rows; ++i) {
    // Rows of four elements, without an exchange. The position rises with the index, so the last
    // row tells whether the list arrived whole.
    bytes += encode(array({static_cast<std::int64_t>(i), side, 10.5, 100}));
  }
  // The finished bytes are put into the message as they are, and not encoded again as a text.
  return raw(bytes);
}

// The bound holds for each side separately and includes the limit itself: kMaxSnapshotRows rows
// pass and one more is refused, whichever side is long. The other side carries a single row, which
// shows that it is still read properly.
TEST(DecodeEnvelope, SnapshotSidesAreBoundedInRows) {
  struct Case {
    std::string_view list;  // the side that carries `rows`; the other has one row
    std::size_t rows;
    bool accepted;
  };
  const Case cases[] = {
      {"bids", kMaxSnapshotRows, true},
      {"asks", kMaxSnapshotRows, true},
      {"bids", kMaxSnapshotRows + 1, false},
      {"asks", kMaxSnapshotRows + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.rows));
    const bool bids = c.list == "bids";
    const std::string bytes =
        message({{"seq", 1},
                 {"type", "snapshot"},
                 {"symbol", "ABC"},
                 {"bids", bids ? snapshot_list(c.rows, "bid") : snapshot_list(1, "bid")},
                 {"asks", bids ? snapshot_list(1, "ask") : snapshot_list(c.rows, "ask")}});
    const auto decoded = decode_envelope(bytes);
    if (!c.accepted) {
      ASSERT_FALSE(decoded.has_value());
      // Compared in full, unlike the rejected table: the text must give the actual count, the
      // limit and the name of the side that is too long.
      EXPECT_EQ(decoded.error().text, "invalid length " + std::to_string(c.rows) +
                                          ", expected at most " + std::to_string(kMaxSnapshotRows) +
                                          " snapshot rows (field `" + std::string(c.list) + "`)");
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    const auto& snapshot = std::get<SnapshotMessage>(decoded->message);
    const auto& long_side = bids ? snapshot.bids : snapshot.asks;
    ASSERT_EQ(long_side.size(), c.rows);
    // Rows are numbered from 0, so the last of n rows has position n - 1; a lost or repeated row
    // at the end would show here.
    EXPECT_EQ(long_side.back().position, static_cast<std::int32_t>(c.rows - 1));
    EXPECT_EQ((bids ? snapshot.asks : snapshot.bids).size(), 1u);
  }
}

TEST(DecodeEnvelope, EveryPrefixOfAValidMessageFails) {
  for (const Accepted& c : accepted_cases()) {
    SCOPED_TRACE(c.name);
    // The whole message must decode first, otherwise the failures of its prefixes would prove
    // nothing.
    const auto whole = decode_envelope(c.bytes);
    ASSERT_TRUE(whole.has_value());
    // Bytes after the value are not part of it.
    std::size_t length = c.bytes.size();
    while (length > 0 && decode_envelope(std::string_view(c.bytes).substr(0, length - 1))) --length;
    // By now length is the end of the value itself. For the case with trailing bytes the loop
    // above has taken off the 10 that follow the map, since a prefix that still holds the whole
    // map would rightly decode. From here on, each shorter prefix lacks at least one byte of the
    // value, down to the empty one.
    for (std::size_t n = 0; n < length; ++n) {
      const std::string cut(c.bytes.substr(0, n));  // own buffer: reads past it are caught
      const auto got = decode_envelope(cut);
      ASSERT_FALSE(got.has_value()) << "prefix " << n;
      // The reason matters as well as the failure: a cut must not be reported as a missing field
      // or a wrong type, even when it falls right after a complete entry.
      EXPECT_NE(got.error().text.find("unexpected end"), std::string::npos)
          << "prefix " << n << ": " << got.error().text;
    }
  }
}

// Messages in the relay's own layout are read by a shortcut that compares keys in the order the
// relay writes them. The same entries with "seq" moved last can only take the general walk: both
// must end alike, value or error text, for the layout itself and for every near miss of it.
TEST(DecodeEnvelope, RelayLayoutReadsAsAnyOtherOrder) {
  using testing::relay_depth;
  using testing::relay_trade;
  // Replaces the value of `key` in a relay message, or drops the entry when `value` is empty.
  auto with = [](Mp m, std::string_view key, std::optional<Mp> value) {
    // Works on the copy passed in, so the base message can serve for the next case. The keys have
    // to be texts, since asking for the text of another type would throw.
    auto& entries = std::get<Mp::Map>(m.value);
    std::erase_if(entries, [&](auto& e) {
      if (std::get<std::string>(e.first.value) != key) return false;
      // A replaced entry stays where it was, so the keys keep the relay's order and just the value
      // differs. Without a replacement the entry goes, and the map's count with it.
      if (value) e.second = *value;
      return !value;
    });
    return m;
  };
  auto type_last = [](Mp m) {
    auto& entries = std::get<Mp::Map>(m.value);
    // Moves the second entry to the end and shifts the others up: seq, type, symbol, ... becomes
    // seq, symbol, ..., type. It relies on type being second, as the relay writes it; after
    // another change of order it would move a different entry.
    std::rotate(entries.begin() + 1, entries.begin() + 2, entries.end());
    return m;
  };
  const Mp depth = relay_depth(41, "ABC", 3, 1, "ask", 10.25, 500, "EDGX");
  const Mp trade = relay_trade(42, "ABC", "15:30:01.250", 10.25, 100, "IEX");
  // The table states no expected results, because the general walk supplies them; what the right
  // result is, the two tables above settle. Failing messages belong here as much as valid ones: a
  // shortcut that meets a strange value, a missing entry or one too many must end with the same
  // error the general walk gives.
  const std::vector<std::pair<std::string, Mp>> cases = {
      {"depth", depth},
      {"depth, type last", type_last(depth)},
      {"depth without exchange", with(depth, "exchange", std::nullopt)},
      {"depth without exchange, type last", type_last(with(depth, "exchange", std::nullopt))},
      {"depth without size", with(depth, "size", std::nullopt)},
      {"depth with an unknown key", [&] {
         Mp m = depth;
         // An entry at the end, after all the keys the layout knows, so the first nine entries
         // match the layout exactly and the tenth does not.
         std::get<Mp::Map>(m.value).emplace_back("note", 1);
         return m;
       }()},
      {"depth with size twice", [&] {
         Mp m = depth;
         // The first size is 500 and this one is 7. Both reads have to report the duplicate;
         // neither may settle for one of the two values.
         std::get<Mp::Map>(m.value).emplace_back("size", 7);
         return m;
       }()},
      {"depth, type names a trade", with(depth, "type", "trade")},
      {"depth, type last names a trade", type_last(with(depth, "type", "trade"))},
      {"depth, type by index", with(depth, "type", 0)},
      {"depth, negative position", with(depth, "position", -1)},
      {"depth, position past int32", with(depth, "position", std::int64_t{1} << 31)},
      {"depth, size past int64", with(depth, "size", std::numeric_limits<std::uint64_t>::max())},
      {"depth, size as a string", with(depth, "size", "500")},
      {"depth, integer price", with(depth, "price", 10)},
      {"depth, float32 price", with(depth, "price", f32(10.25f))},
      {"depth, price as nil", with(depth, "price", nil())},
      {"depth, side not UTF-8", with(depth, "side", raw({0xa2, 0xc3, 0x28}))},
      {"depth, UTF-8 exchange", with(depth, "exchange", "B\xc3\xb6rse")},
      {"depth, exchange as str8", with(depth, "exchange", raw(str8("EDGX")))},
      {"depth, exchange as str16", with(depth, "exchange", raw(str16("EDGX")))},
      {"depth, seq as uint64", with(depth, "seq", std::numeric_limits<std::uint64_t>::max())},
      {"trade", trade},
      {"trade, type last", type_last(trade)},
      {"trade without exchange", with(trade, "exchange", std::nullopt)},
      {"trade, time as nil", with(trade, "time", nil())},
      {"rt_volume", testing::relay_rt_volume(43, "ABC", 1250000, 10.2)},
      {"contract_info with a long name",
       testing::relay_contract_info(44, "ABC", std::string(40, 'n') + " \xe2\x82\xac", "Tech",
                                    "Software")},
      {"depth_status", testing::relay_depth_status(45, "ABC", "Depth feed restored")},
      {"luld, nil indicator", testing::relay_luld(46, "ABC", 10.5, 9.5, nil())},
      {"luld, indicator", testing::relay_luld(46, "ABC", 10.5, 9.5, "A")},
      {"luld without indicator",
       with(testing::relay_luld(46, "ABC", 10.5, 9.5, nil()), "indicator", std::nullopt)},
      {"luld, indicator as a number", testing::relay_luld(46, "ABC", 10.5, 9.5, 1)},
  };
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    Mp seq_last = m;
    auto& entries = std::get<Mp::Map>(seq_last.value);
    // Moves the first entry, seq, behind the others: seq, type, symbol becomes type, symbol, seq.
    // The remaining entries keep their order, so the position of seq is the one difference between
    // the two messages.
    std::rotate(entries.begin(), entries.begin() + 1, entries.end());
    const auto shortcut = decode_envelope(encode(m));
    const auto general = decode_envelope(encode(seq_last));
    // When one side decodes and the other does not, the output gives the reason of the side that
    // failed.
    ASSERT_EQ(shortcut.has_value(), general.has_value())
        << (shortcut ? general.error().text : shortcut.error().text);
    if (shortcut) {
      EXPECT_EQ(*shortcut, *general);
    } else {
      // The full texts are compared, so the two paths must agree on which fault comes first and on
      // how it is worded.
      EXPECT_EQ(shortcut.error().text, general.error().text);
    }
  }
}

// Compares whole texts, so the order of the members and the absence of spaces are fixed too. An
// absent key does not remove the api_key member.
TEST(ControlMessages, ExactTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Quotes and backslashes are escaped, five control characters have their short forms, and the
  // others become four hex digits in lower case, such as 001f. Byte 7f and characters beyond ASCII
  // go out unchanged. The inputs with control characters are given with their length, so that a
  // zero byte counts as content.
  const Case cases[] = {
      {auth_message("KEY"), R"({"action":"auth","api_key":"KEY"})"},
      {auth_message(std::nullopt), R"({"action":"auth","api_key":""})"},
      {auth_message(R"(k"e\y)"), R"({"action":"auth","api_key":"k\"e\\y"})"},
      {subscribe_message("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})"},
      {subscribe_luld_message("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})"},
      {pong_message(), R"({"action":"pong"})"},
      {subscribe_message(std::string("A\b\f\n\r\t\x01\x1f\x7f", 9)),
       R"({"action":"subscribe","symbol":"A\b\f\n\r\t\u0001\u001f)"
       "\x7f\"}"},
      {subscribe_message(std::string("N\0L", 3)), R"({"action":"subscribe","symbol":"N\u0000L"})"},
      {subscribe_message("BRK.B/€"), R"({"action":"subscribe","symbol":"BRK.B/€"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// `json` followed by white space up to `size` bytes: still the same JSON value.
std::string padded(std::string json, std::size_t size) {
  // Expects a size of at least the text's own length; a smaller one would cut the text and break
  // the JSON.
  json.resize(size, ' ');
  return json;
}

TEST(ClassifyRelayText, ByTopLevelTypeString) {
  struct Case {
    std::string text;
    RelayText want;
  };
  // The type counts just when it is a text at the top level with exactly this spelling; a nested
  // type, or one in another letter case, gives Unknown. Other valid JSON, such as a number or a
  // list, is Unknown too, while a text that does not parse is NotJson. The zero byte does not end
  // the text: the input of 25 bytes is a complete object of 15, the zero and 9 more, so it fails
  // to parse. Past the size limit the answer is Unknown and not NotJson, even for a run of open
  // brackets.
  const Case cases[] = {
      {R"({"type":"Ping"})", RelayText::Ping},
      {R"( { "ts": 1, "type" : "Ping" } )", RelayText::Ping},
      {R"({"type":"Status","message":"ok"})", RelayText::Status},
      {R"({"type":"ping"})", RelayText::Unknown},
      {R"({"type":"PING"})", RelayText::Unknown},
      {R"({"type":"Pong"})", RelayText::Unknown},
      {R"({"type":1})", RelayText::Unknown},
      {R"({"type":null})", RelayText::Unknown},
      {R"({"type":["Ping"]})", RelayText::Unknown},
      {R"({"data":{"type":"Ping"}})", RelayText::Unknown},
      {R"({})", RelayText::Unknown},
      {R"(["Ping"])", RelayText::Unknown},
      {R"("Ping")", RelayText::Unknown},
      {"42", RelayText::Unknown},
      {"", RelayText::NotJson},
      {"Ping", RelayText::NotJson},
      {R"({"type":"Ping")", RelayText::NotJson},
      {R"({"type":"Ping"} trailing)", RelayText::NotJson},
      {std::string("{\"type\":\"Ping\"}\0 trailing", 25), RelayText::NotJson},
      {"{\"type\":\"\xff\"}", RelayText::NotJson},
      {std::string(kMaxClassifiedTextBytes, '['), RelayText::NotJson},
      // Up to the bound the text is parsed; beyond it nothing is, whatever the text holds.
      {padded(R"({"type":"Ping"})", kMaxClassifiedTextBytes), RelayText::Ping},
      {padded(R"({"type":"Status","message":"ok"})", kMaxClassifiedTextBytes), RelayText::Status},
      {padded(R"({"type":"Ping"})", kMaxClassifiedTextBytes + 1), RelayText::Unknown},
      {padded(R"({"type":"Status","message":"ok"})", kMaxClassifiedTextBytes + 1),
       RelayText::Unknown},
      {std::string(kMaxClassifiedTextBytes + 1, '['), RelayText::Unknown},
      {std::string(100000, '['), RelayText::Unknown},
      {std::string(16 << 20, 'x'), RelayText::Unknown},
  };
  for (const Case& c : cases) {
    // Shows the first 40 bytes and the total size, as the longest text has 16777216 bytes and
    // would flood the output.
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(classify_relay_text(c.text), c.want);
  }
}

}  // namespace
}  // namespace ladderline::l2_types
