/*
 * Pins down the JSON text written for the page: the event names, the payloads, and the number and
 * string writers beneath them. Payload tests compare whole strings, so key order, nulls and number
 * format all count. The append functions add to a string the caller owns, which lets a payload be
 * built inside a larger document. nlohmann::json acts as an outside reader, on fixed tables as
 * well as on random doubles and byte strings; the random seeds are fixed, so a failure repeats on
 * the next run.
 */
#include "events.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ladderline::gui {
namespace {

// JSON has no spelling for NaN or infinity, so the tests below expect null wherever one of these
// is written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The names are spelled out again as literals, so changing a constant alone fails here.
TEST(EventNames, AreThePageNames) {
  EXPECT_EQ(kDepthUpdateEvent, "depth-update");
  EXPECT_EQ(kConnectionStatusEvent, "connection-status");
  EXPECT_EQ(kTradeUpdateEvent, "trade-update");
  EXPECT_EQ(kCompanyInfoEvent, "company-info");
  EXPECT_EQ(kDepthStatusEvent, "depth-status");
  EXPECT_EQ(kLuldConnectionStatusEvent, "luld-connection-status");
  EXPECT_EQ(kLuldUpdateEvent, "luld-update");
  EXPECT_EQ(kTradeDetailEvent, "trade-detail");
  EXPECT_EQ(kVolumeAtPriceEvent, "volume-at-price");
}

// Covers a filled payload and a default one. An exchange with an empty name keeps its entry, and
// the price 10.0 keeps its ".0".
TEST(PayloadJson, DepthUpdate) {
  DepthUpdatePayload p;
  p.bids = {{10.25, 500, {{"NSDQ", 300}, {"", 200}}}, {10.0, 7, {{"ARCA", 7}}}};
  p.asks = {{10.5, 100, {{"ARCA", 100}}}};
  p.spread = 0.25;
  p.best_bid = 10.25;
  p.best_ask = 10.5;
  // The largest 64-bit count must come out digit for digit; passing it through a double would
  // round it to 18446744073709551616.
  p.update_count = std::numeric_limits<std::uint64_t>::max();
  p.pressure = 5.0;
  p.pressure_z = std::nullopt;
  p.cumulative_delta = -0.5;
  p.upticks = 3;
  p.downticks = 0;
  p.total_volume = 1000.0;
  // A NaN in a plain double field gives the same null as an empty optional such as pressure_z.
  p.vwap = kNaN;
  EXPECT_EQ(to_json(p),
            R"({"bids":[{"price":10.25,"total_size":500,"exchanges":[["NSDQ",300],["",200]]},)"
            R"({"price":10.0,"total_size":7,"exchanges":[["ARCA",7]]}],)"
            R"("asks":[{"price":10.5,"total_size":100,"exchanges":[["ARCA",100]]}],)"
            R"("spread":0.25,"best_bid":10.25,"best_ask":10.5,)"
            R"("update_count":18446744073709551615,"pressure":5.0,"pressure_z":null,)"
            R"("cumulative_delta":-0.5,"upticks":3,"downticks":0,"total_volume":1000.0,)"
            R"("vwap":null})");

  // Defaults are not all zero: pressure starts at 1.0, and the spread and best prices are null,
  // which keeps "no quote" apart from a price of 0.
  EXPECT_EQ(to_json(DepthUpdatePayload{}),
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,)"
            R"("update_count":0,"pressure":1.0,"pressure_z":null,"cumulative_delta":0.0,)"
            R"("upticks":0,"downticks":0,"total_volume":0.0,"vwap":0.0})");
}

TEST(PayloadJson, SmallPayloads) {
  // The got column owns its text because to_json hands back a temporary, while expected can view a
  // literal. The smallest 64-bit size is written as a subtraction, since 9223372036854775808 does
  // not fit a signed 64-bit literal.
  const struct {
    std::string got;
    std::string_view expected;
  } cases[] = {
      {to_json(ConnectionStatusPayload{true, "AAPL", 20, "quic"}),
       R"({"connected":true,"symbol":"AAPL","ibkr_rows":20,"protocol":"quic"})"},
      {to_json(ConnectionStatusPayload{false, std::nullopt, -1, std::nullopt}),
       R"({"connected":false,"symbol":null,"ibkr_rows":-1,"protocol":null})"},
      {to_json(TradeUpdatePayload{"09:30:00.123", 187.5, 100, ""}),
       R"({"time":"09:30:00.123","price":187.5,"size":100,"exchange":""})"},
      {to_json(TradeUpdatePayload{"t", 200.0, -9223372036854775807 - 1, "Q"}),
       R"({"time":"t","price":200.0,"size":-9223372036854775808,"exchange":"Q"})"},
      {to_json(TradeDetailPayload{aggressor::Aggressor::Buy, 1766032201123}),
       R"({"aggressor":"buy","received_ms":1766032201123})"},
      {to_json(TradeDetailPayload{aggressor::Aggressor::Sell, 0}),
       R"({"aggressor":"sell","received_ms":0})"},
      {to_json(TradeDetailPayload{}), R"({"aggressor":"unknown","received_ms":0})"},
      {to_json(VolumeAtPricePayload{31, {{100, 0}, {0, 25}}, {{9223372036854775807, 1}}}),
       R"({"update_count":31,"bids":[[100,0],[0,25]],"asks":[[9223372036854775807,1]]})"},
      {to_json(VolumeAtPricePayload{}), R"({"update_count":0,"bids":[],"asks":[]})"},
      {to_json(CompanyInfoPayload{"Apple \"Inc\"\\", "Tech\nHardware", "Ünïcode"}),
       R"({"long_name":"Apple \"Inc\"\\","industry":"Tech\nHardware","category":"Ünïcode"})"},
      {to_json(LuldConnectionStatusPayload{true}), R"({"connected":true})"},
      {to_json(LuldUpdatePayload{"AAPL", 195.25, 160.0, std::nullopt}),
       R"({"symbol":"AAPL","limit_up":195.25,"limit_down":160.0,"indicator":null})"},
      {to_json(LuldUpdatePayload{"AAPL", kInf, 1.0, "A"}),
       R"({"symbol":"AAPL","limit_up":null,"limit_down":1.0,"indicator":"A"})"},
      {depth_status_json(""), R"("")"},
      {depth_status_json("Halted\t\x01 \"now\""), R"("Halted\t\u0001 \"now\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
    // The comparison alone would pass if the expected text were itself malformed; a separate
    // parser rules that out.
    EXPECT_TRUE(nlohmann::json::accept(c.got)) << c.got;
  }
}

// Exchange texts that grow the most when escaped still come out whole inside a level.
TEST(PayloadJson, LevelWithWorstCaseExchangeText) {
  const std::string exchange = std::string(40, '\x01') + "\xFF\xE2\x80\xA8\"";
  std::string quoted;
  append_json_string(quoted, exchange);
  std::string expected = "\"";
  for (int i = 0; i < 40; ++i) expected += "\\u0001";
  EXPECT_EQ(quoted, expected + "\xEF\xBF\xBD\\u2028\\\"\"");
  // The leading "x" shows that append_json adds to the string without clearing it. Sizes of -5 and
  // 0 are written as they are, neither clamped nor skipped.
  std::string out = "x";
  append_json(out, book::AggregatedLevel{1.0, -5, {{exchange, -5}, {"", 0}}});
  EXPECT_EQ(out, R"(x{"price":1.0,"total_size":-5,"exchanges":[[)" + quoted + R"(,-5],["",0]]})");
}

// An empty optional must give the bare word null, so the key before it still has a value. The
// first string is left unclosed because only the appended part matters.
TEST(PayloadJson, CompanyInfoEmbedsInALargerObject) {
  std::string out = R"({"symbol":"AAPL","company_info":)";
  append_json(out, std::optional<CompanyInfoPayload>{});
  EXPECT_EQ(out, R"({"symbol":"AAPL","company_info":null)");
  out = "[";
  append_json(out, std::optional<CompanyInfoPayload>{{"Apple Inc.", "Technology", "Computers"}});
  out += ']';
  EXPECT_EQ(out, R"([{"long_name":"Apple Inc.","industry":"Technology","category":"Computers"}])");
}

// A whole number keeps ".0" so that a reader takes it for a float and not an integer; an exponent,
// as in 1e+21, already serves that purpose.
TEST(JsonNumber, ShortestRoundTripThatStillReadsAsAFloat) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {1000.0, "1000.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {10.00005, "10.00005"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {123456789012345680000.0, "123456789012345683968.0"},  // exact integer value
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {kInf, "null"},
      {-kInf, "null"},
      {kNaN, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_json_number(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach every exponent, subnormals included, where random values from a range
    // would cluster near its top.
    const double value = std::bit_cast<double>(rng());
    // NaN and the infinities are written as null and cannot round-trip; the table above covers
    // them.
    if (!std::isfinite(value)) continue;
    std::string out;
    append_json_number(out, value);
    const nlohmann::json parsed = nlohmann::json::parse(out);
    ASSERT_TRUE(parsed.is_number_float()) << out;
    // Comparing bits instead of values also catches a lost sign on zero, since -0.0 == 0.0 holds.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed.get<double>()),
              std::bit_cast<std::uint64_t>(value))
        << out;
  }
}

// The slash and \x7f pass through raw, while U+2028 and U+2029 are escaped although JSON allows
// them. The input holding a NUL gives its length, as a view made from the pointer alone would stop
// after "a". The literal "a\xFF" is split from "b" because b is a hex digit and would join the
// escape.
TEST(JsonString, EscapesAndRepairsUtf8) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain ASCII ~\x7f", "\"plain ASCII ~\x7f\""},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t\x1f", R"("\b\f\n\r\t\u001f")"},
      {std::string_view("a\0b", 3), R"("a\u0000b")"},
      {"Zürich \xF0\x9F\x98\x80", "\"Zürich \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // Not UTF-8: each byte that starts no valid sequence becomes U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},  // truncated at the end
  };
  for (const auto& c : cases) {
    // Prints the input with unreadable bytes escaped, so a failure message shows which row broke.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
}

// Encodes one code point as UTF-8. The caller must pass a value up to 0x10FFFF that is no
// surrogate; nothing is checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: 0x20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes carry 3 + 6 + 6 + 6 = 21 bits, enough for 0x10FFFF.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whatever bytes arrive, the text is valid JSON; valid UTF-8 reads back unchanged (nlohmann's
// writer, which rejects invalid UTF-8, is the independent judge of validity).
TEST(JsonString, ArbitraryBytesAlwaysGiveValidJson) {
  std::mt19937 rng(99);
  for (int i = 0; i < 5000; ++i) {
    std::string in;
    // Joins 0 to 7 pieces, so the empty string is tried too. About one piece in eight is a raw
    // byte, which leaves a good share of the inputs valid and exercises both branches below.
    for (unsigned n = rng() % 8; n > 0; --n) {
      if (rng() % 8 == 0) {
        in += static_cast<char>(rng() % 256);
      } else {
        char32_t cp = rng() % 0x110000;
        // Surrogates have no valid UTF-8 form, so they are swapped for the euro sign to keep this
        // branch valid.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x20AC;
        append_utf8(in, cp);
      }
    }
    bool valid = true;
    // Validity has to be asked for, not tracked while building: a raw byte below 0x80 is valid by
    // itself, and neighbouring raw bytes may form a sequence by chance. By default dump throws
    // type_error on invalid UTF-8.
    try {
      (void)nlohmann::json(in).dump();
    } catch (const nlohmann::json::type_error&) {
      valid = false;
    }
    std::string out;
    append_json_string(out, in);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << testing::PrintToString(in);
    if (valid) {
      ASSERT_EQ(parsed.get<std::string>(), in);
    } else {
      // Only the presence of a replacement character is checked here; the exact number per bad
      // sequence is fixed by the table in EscapesAndRepairsUtf8.
      ASSERT_NE(parsed.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ladderline::gui
