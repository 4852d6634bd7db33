/*
 * Checks the message encoder, the script parser and matcher, the key lookup and the synthetic
 * market by calling them directly, with no server started. Encoded messages are compared whole as
 * hex, while generated ones are decoded with msgpuck, since only their properties are known
 * beforehand. Sequence numbers belong to the caller: the encoder moves a counter passed to it, and
 * the market takes the number as an argument.
 */
#include "script.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <msgpuck.h>

#include "json_msgpack.hpp"
#include "market.hpp"
#include "ws_server.hpp"

namespace ladderline::relay_sim {
namespace {

using Json = nlohmann::ordered_json;

std::string hex(std::string_view bytes) {
  return to_hex(bytes);
}

// The counter is passed by reference and moves only as messages are encoded: the first message has
// no "seq", so it takes 1 as its first key and leaves 2 behind.
TEST(JsonToMsgpack, DataMessagesGetSeqFirstAndKeepTheirNumberKinds) {
  std::uint64_t next_seq = 1;
  const auto first = encode_data_message(
      Json::parse(R"({"type":"rt_volume","total_volume":1000,"vwap":12.5,"d":-3})"), next_seq);
  ASSERT_TRUE(first.has_value());
  // fixmap 5, "seq" 1, "type" "rt_volume", "total_volume" uint16 1000, "vwap" float64, "d" -3
  EXPECT_EQ(hex(*first),
            "85a373657101a474797065a972745f766f6c756d65ac746f74616c5f766f6c756d65cd03e8"
            "a476776170cb4029000000000000a164fd");
  EXPECT_EQ(next_seq, 2u);

  // A "seq" already in the JSON keeps its place, here second after "type", and sets the counter to
  // one more: 41 is written as 0x29 and the counter becomes 42.
  const auto given = encode_data_message(Json::parse(R"({"type":"x","seq":41})"), next_seq);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(hex(*given), "82a474797065a178a373657129");
  EXPECT_EQ(next_seq, 42u) << "later messages count on from a given seq";

  // One-key objects choose an encoding JSON cannot express: "$bin" gives c4, a length and the
  // bytes, and "$f32" gives ca and four bytes. "$raw" is copied in untouched, so its 1 keeps the
  // nine-byte cf form. A given "seq" of 0 counts as present; were it taken as missing, the
  // counter's 42 would appear.
  const auto special = encode_data_message(
      Json::parse(
          R"({"seq":0,"k":{"$bin":"6869"},"f":{"$f32":1.5},"r":{"$raw":"cf0000000000000001"}})"),
      next_seq);
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ(hex(*special), "84a373657100a16bc4026869a166ca3fc00000a172cf0000000000000001");
}

TEST(JsonToMsgpack, BadSpecialValuesAreErrors) {
  std::uint64_t next_seq = 1;
  // In turn: half a byte of hex, characters that are not hex digits, and a string where a number
  // is needed. Each has to fail the whole message rather than fall back to an ordinary nested map.
  for (const char* text :
       {R"({"k":{"$bin":"6"}})", R"({"k":{"$raw":"zz"}})", R"({"k":{"$f32":"x"}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(encode_data_message(Json::parse(text), next_seq).has_value());
  }
}

TEST(ScriptParse, ActionsAndDataLines) {
  const auto script = parse_script(
      "# comment\n"
      "\n"
      "{\"sleep_ms\": 20}\n"
      "{\"type\":\"trade\",\"symbol\":\"A\"}\n"
      "{\"close\": null}\n"
      "{\"close\": 1001, \"reason\": \"bye\"}\n"
      "{\"expect\": {\"action\":\"pong\"}, \"timeout_ms\": 100}\n"
      "{\"drop\": true}\n");
  ASSERT_TRUE(script.has_value()) << script.error();
  // Eight lines give six steps, because the comment and the empty line make none. The assertion
  // must stop the test on a mismatch, as the indexing below relies on the size.
  ASSERT_EQ(script->size(), 6u);
  EXPECT_EQ((*script)[0].line, 3);
  EXPECT_EQ(std::get<step::SleepMs>((*script)[0].action).duration.count(), 20);
  EXPECT_TRUE(std::holds_alternative<step::Data>((*script)[1].action));
  // A null close is a close step without a status code, which differs from the drop step at the
  // end.
  EXPECT_FALSE(std::get<step::Close>((*script)[2].action).code.has_value());
  EXPECT_EQ(std::get<step::Close>((*script)[3].action).code, 1001);
  EXPECT_EQ(std::get<step::Close>((*script)[3].action).reason, "bye");
  EXPECT_EQ(std::get<step::Expect>((*script)[4].action).timeout.count(), 100);
  EXPECT_TRUE(std::holds_alternative<step::Drop>((*script)[5].action));
}

TEST(ScriptParse, ErrorsNameTheLine) {
  // Each pair is a script and its complete error text, so a change of wording in the parser has to
  // be repeated here. The last case sits just past the limit for WebSocket control frames, with
  // 126 bytes, and its two empty lines still count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"sleep_ms\": 1}\nnot json\n", "line 2: not valid JSON"},
      {"[1,2]\n", "line 1: not a JSON object"},
      {"{\"sleep_ms\": -1}\n", "line 1: \"sleep_ms\" needs a non-negative integer"},
      {"{\"hex\": \"abc\"}\n", "line 1: \"hex\": odd number of hex digits"},
      {"{\"close\": \"soon\"}\n", "line 1: \"close\" needs null, true or a status code"},
      {"{\"close\": null, \"reason\": \"x\"}\n",
       "line 1: a close without status code has no reason"},
      {"{\"text\": \"x\", \"extra\": 1}\n", "line 1: unknown key \"extra\" in a text action"},
      {"{\"expect\": 5}\n", "line 1: \"expect\" needs a string or an object"},
      {"\n\n{\"ping\": \"" + std::string(126, 'p') + "\"}\n",
       "line 3: a ping payload has at most 125 bytes"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto script = parse_script(text);
    ASSERT_FALSE(script.has_value());
    EXPECT_EQ(script.error(), error);
  }
}

TEST(ScriptExpect, StringIsExactObjectIsContained) {
  // Json built from a C string is a JSON string, not a parsed object, so this compares text
  // exactly; the single space in the next case is enough to fail.
  EXPECT_TRUE(expect_matches(Json("{\"action\":\"pong\"}"), "{\"action\":\"pong\"}"));
  EXPECT_FALSE(expect_matches(Json("{\"action\":\"pong\"}"), "{\"action\": \"pong\"}"));
  // Parsing gives an object, which matches by content: key order and additional keys in the
  // message do not matter, but every wanted key must be there with an equal value.
  const Json want = Json::parse(R"({"action":"subscribe","symbol":"AAPL"})");
  EXPECT_TRUE(expect_matches(want, R"({"symbol":"AAPL","action":"subscribe","x":1})"));
  EXPECT_FALSE(expect_matches(want, R"({"action":"subscribe","symbol":"MSFT"})"));
  EXPECT_FALSE(expect_matches(want, R"({"action":"subscribe"})"));
  EXPECT_FALSE(expect_matches(want, "not json"));
}

TEST(ApiKeyQuery, FindsTheKeyRawOrPercentDecoded) {
  // The fields are target, key and whether it is found. "a%2Bb" matches both as written and
  // decoded to "a+b", and a lone "%", which cannot be decoded, still matches as written. "k1x" and
  // "xapi_key" rule out matching on part of a value or name.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/api/ws/l2?api_key=k1", "k1", true},     {"/api/ws/l2?a=b&api_key=k1&c=d", "k1", true},
      {"/api/ws/l2?api_key=a%2Bb", "a+b", true}, {"/api/ws/l2?api_key=a%2Bb", "a%2Bb", true},
      {"/api/ws/l2?api_key=k1x", "k1", false},   {"/api/ws/l2?xapi_key=k1", "k1", false},
      {"/api/ws/l2?api_key", "k1", false},       {"/api/ws/l2", "k1", false},
      {"/api/ws/l2?api_key=%", "%", true},
  };
  for (const auto& [target, key, found] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(query_has_key(target, key), found);
  }
}

// Walks a snapshot with msgpuck: every entry's side, price and exchange.
struct Entry {
  std::int64_t position;
  std::string side;
  double price;
  // Stays empty for an entry of four elements, which carries no exchange.
  std::string exchange;
};

// The cursor p moves past each value as it is decoded, so the reads must follow the message's
// order exactly. The decoders do no bounds checking, so the message has to be complete, valid
// MessagePack with a map outermost.
std::vector<Entry> snapshot_entries(const std::string& message) {
  std::vector<Entry> entries;
  const char* p = message.data();
  const std::uint32_t fields = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < fields; ++i) {
    std::uint32_t len = 0;
    const char* key_data = mp_decode_str(&p, &len);
    const std::string key(key_data, len);
    if (key != "bids" && key != "asks") {
      // The value of an unwanted key must still be stepped over, or its bytes would be read as the
      // next key.
      mp_next(&p);
      continue;
    }
    const std::uint32_t count = mp_decode_array(&p);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t size = mp_decode_array(&p);
      Entry e{};
      e.position = static_cast<std::int64_t>(mp_decode_uint(&p));
      const char* s = mp_decode_str(&p, &len);
      e.side.assign(s, len);
      e.price = mp_decode_double(&p);
      mp_next(&p);  // size
      // The entry's own array length tells whether an exchange follows; reading one from a
      // four-element entry would consume the start of the next entry.
      if (size == 5) {
        s = mp_decode_str(&p, &len);
        e.exchange.assign(s, len);
      }
      entries.push_back(e);
    }
  }
  return entries;
}

TEST(SyntheticMarket, SameSeedSameMessagesAndAnUncrossedBook) {
  SyntheticMarket a("AAPL", 42);
  SyntheticMarket b("AAPL", 42);
  // The long run also moves the book well away from its starting state before the snapshot below
  // is examined.
  for (std::uint64_t seq = 1; seq <= 2000; ++seq) {
    std::string x, y;
    a.next_depth(x, seq);
    b.next_depth(y, seq);
    ASSERT_EQ(x, y) << "message " << seq;
    const char* check = x.data();
    // mp_check returns 0 for one well-formed value and leaves the cursor behind it; the next
    // assertion then rules out trailing bytes.
    ASSERT_EQ(mp_check(&check, x.data() + x.size()), 0);
    ASSERT_EQ(check, x.data() + x.size());
  }
  std::string snapshot;
  a.snapshot(snapshot, 1);
  const auto entries = snapshot_entries(snapshot);
  double best_bid = 0;
  double best_ask = 1e18;
  std::set<std::string> exchanges;
  // Keyed by price alone. This works because bids lie below asks, so two rows at one price are on
  // the same side.
  std::map<double, int> rows_per_price;
  for (const auto& e : entries) {
    EXPECT_GE(e.position, 0);
    EXPECT_LT(e.position, SyntheticMarket::kPositions);
    if (e.side == "bid") best_bid = std::max(best_bid, e.price);
    if (e.side == "ask") best_ask = std::min(best_ask, e.price);
    if (!e.exchange.empty()) exchanges.insert(e.exchange);
    ++rows_per_price[e.price];
  }
  EXPECT_GT(entries.size(), 15u);
  EXPECT_LT(best_bid, best_ask);
  EXPECT_GE(exchanges.size(), 4u);
  EXPECT_LE(exchanges.size(), 9u);
  int shared_levels = 0;
  // Counts prices, not rows: a price with three rows adds 1, a price with one row adds 0.
  for (const auto& [price, rows] : rows_per_price) shared_levels += rows > 1 ? 1 : 0;
  EXPECT_GT(shared_levels, 0) << "several exchanges should share a price level";
}

// The "type" of a data message.
std::string message_type(const std::string& message) {
  // Returns at the first "type" key and skips the values of others; a message without one gives an
  // empty string, which equals no type name.
  const char* p = message.data();
  const std::uint32_t fields = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < fields; ++i) {
    std::uint32_t len = 0;
    const char* key = mp_decode_str(&p, &len);
    if (std::string_view(key, len) == "type") {
      const char* value = mp_decode_str(&p, &len);
      return std::string(value, len);
    }
    mp_next(&p);
  }
  return {};
}

TEST(SyntheticMarket, LuldBandOnlyAfterItWasAskedForThenAgainAndAgain) {
  SyntheticMarket market("AAPL", 7);
  std::uint64_t seq = 0;
  // seq is captured by reference and keeps counting between calls, so the band asked for after the
  // first 500 messages is number 501.
  auto count_luld = [&](int messages) {
    int found = 0;
    for (int i = 0; i < messages; ++i) {
      std::string out;
      market.next(out, ++seq);
      found += message_type(out) == "luld" ? 1 : 0;
    }
    return found;
  };
  EXPECT_EQ(count_luld(500), 0);
  std::string band;
  market.luld(band, ++seq);
  EXPECT_EQ(message_type(band), "luld");
  // A listener that missed the first band gets one within kLuldRepeatEvery messages (give or
  // take an rt_volume and a depth_status clearing that are due first).
  EXPECT_GE(count_luld(SyntheticMarket::kLuldRepeatEvery + 2), 1);
  // Ten periods must hold at least ten bands, which shows that the repetition goes on after the
  // first.
  EXPECT_GE(count_luld(10 * SyntheticMarket::kLuldRepeatEvery), 10);
}

}  // namespace
}  // namespace ladderline::relay_sim
