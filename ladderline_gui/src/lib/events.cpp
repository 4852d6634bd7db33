/*
 * Turns the payload records into the JSON text sent to the page. A to_json call reserves a string
 * and hands it to the append_json overload for its type, which writes keys and values in a fixed
 * order. Price ladders take a faster path: a first pass adds up an upper bound, then the put
 * functions write raw bytes into storage of that size. Those writers check no limits, so a change
 * to what they write needs the same change in the matching bound function.
 */
#include "events.hpp"

#include <cmath>
#include <cstring>

#include "ladderline/json_text.hpp"

namespace ladderline::gui {
namespace {

// Raw writers: each writes at `p`, which must have room for its bound, and returns the end.
// The hot depth-update text is written this way into storage sized once from the bounds (an
// append per token costs more than the token itself).
constexpr std::size_t kNumberBound = 32;   // "-2.2250738585072014e-308" is 24; "null", ".0"
constexpr std::size_t kIntegerBound = 24;  // "-9223372036854775808" is 20
using json_text::string_bound;

// Writes no terminator and checks no room; the caller's bound must already include the literal.
char* put(char* p, std::string_view literal) {
  std::memcpy(p, literal.data(), literal.size());
  return p + literal.size();
}

// The quotes and escapes count towards string_bound, which is why level_bound adds nothing for
// them.
char* put_string(char* p, std::string_view text) {
  return json_text::write_string(p, text, json_text::NonAscii::Sanitized);
}

char* put_number(char* p, double value) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) return put(p, "null");
  char* const start = p;
  p = std::to_chars(p, p + kNumberBound, value).ptr;  // shortest round trip
  // A whole number may come out bare, so 1000 becomes 1000.0 and -0 becomes -0.0, while 1e+21 is
  // left alone because its exponent already marks it as a float.
  if (std::string_view(start, p).find_first_of(".e") == std::string_view::npos) p = put(p, ".0");
  return p;
}

// A 64-bit value needs at most 20 characters, so the conversion cannot run out of its 24 and the
// result needs no error check.
template <std::integral T>
char* put_integer(char* p, T value) {
  return std::to_chars(p, p + kIntegerBound, value).ptr;
}

// Appends at most `bound` bytes produced by `write(char*) -> char* end`.
template <class Write>
void append_bounded(std::string& out, std::size_t bound, Write write) {
  const std::size_t old = out.size();
  // Keeps the old text and skips zero-filling the new room. The callback must return the whole new
  // length, not just the part added: with 10 bytes present, a bound of 32 and 5 written, it
  // returns 15 and the other 27 are dropped.
  out.resize_and_overwrite(old + bound, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write(data + old) - data);
  });
}

// The commas and brackets are part of these literals, so level_bound counts them through size()
// and follows any change to the text.
constexpr std::string_view kPriceKey = "{\"price\":";
constexpr std::string_view kTotalSizeKey = ",\"total_size\":";
constexpr std::string_view kExchangesKey = ",\"exchanges\":[";
constexpr std::string_view kLevelEnd = "]}";

// Upper bound for what put_level writes. A level without exchanges comes to 9 + 32 + 14 + 24 + 14
// + 2 = 95 bytes.
std::size_t level_bound(const book::AggregatedLevel& level) {
  std::size_t n = kPriceKey.size() + kNumberBound + kTotalSizeKey.size() + kIntegerBound +
                  kExchangesKey.size() + kLevelEnd.size();
  for (const auto& [exchange, size] : level.exchanges) {
    n += string_bound(exchange) + kIntegerBound + 3;  // "[", ",", "]"
  }
  // One comma more than is written, which is harmless in a bound and spares a special case for an
  // empty list.
  return n + level.exchanges.size();  // separating commas
}

// Needs level_bound(level) bytes at p. A price of 10.5 with 100 on A and 200 on B, total 300,
// gives {"price":10.5,"total_size":300,"exchanges":[["A",100],["B",200]]}.
char* put_level(char* p, const book::AggregatedLevel& level) {
  p = put(p, kPriceKey);
  p = put_number(p, level.price);
  p = put(p, kTotalSizeKey);
  p = put_integer(p, level.total_size);
  p = put(p, kExchangesKey);
  bool first = true;
  for (const auto& [exchange, size] : level.exchanges) {
    if (!first) *p++ = ',';
    first = false;
    *p++ = '[';
    p = put_string(p, exchange);
    *p++ = ',';
    p = put_integer(p, size);
    *p++ = ']';
  }
  return put(p, kLevelEnd);
}

std::size_t levels_bound(const std::vector<book::AggregatedLevel>& levels) {
  std::size_t n = 2 + levels.size();  // brackets and commas
  for (const auto& level : levels) n += level_bound(level);
  return n;
}

// Grows the string once for the whole ladder instead of once per token. An empty ladder becomes
// [].
void append_levels(std::string& out, const std::vector<book::AggregatedLevel>& levels) {
  append_bounded(out, levels_bound(levels), [&](char* p) {
    *p++ = '[';
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i != 0) *p++ = ',';
      p = put_level(p, levels[i]);
    }
    *p++ = ']';
    return p;
  });
}

// The reserve is a starting capacity, not a limit; a longer payload just makes the string grow.
template <class Payload>
std::string json_of(const Payload& payload, std::size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  append_json(out, payload);
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  json_text::append_string(out, text, json_text::NonAscii::Sanitized);
}

void append_json_string_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_number(std::string& out, double value) {
  // The bound also covers "null", which put_number writes for a value that is not finite.
  append_bounded(out, kNumberBound, [&](char* p) { return put_number(p, value); });
}

void append_json_number(std::string& out, std::optional<double> value) {
  if (value) {
    // Dereferencing selects the plain double overload, so a present but non-finite value ends up
    // as null too.
    append_json_number(out, *value);
  } else {
    out += "null";
  }
}

void append_json_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void append_json(std::string& out, const book::AggregatedLevel& level) {
  append_bounded(out, level_bound(level), [&](char* p) { return put_level(p, level); });
}

// The ladders go through the bounded writers, the remaining fields through single appends. An
// absent spread, best price or pressure_z stays in the object as null, so the set of keys does not
// vary.
void append_json(std::string& out, const DepthUpdatePayload& p) {
  out += "{\"bids\":";
  append_levels(out, p.bids);
  out += ",\"asks\":";
  append_levels(out, p.asks);
  out += ",\"spread\":";
  append_json_number(out, p.spread);
  out += ",\"best_bid\":";
  append_json_number(out, p.best_bid);
  out += ",\"best_ask\":";
  append_json_number(out, p.best_ask);
  out += ",\"update_count\":";
  append_json_integer(out, p.update_count);
  out += ",\"pressure\":";
  append_json_number(out, p.pressure);
  out += ",\"pressure_z\":";
  append_json_number(out, p.pressure_z);
  out += ",\"cumulative_delta\":";
  append_json_number(out, p.cumulative_delta);
  out += ",\"upticks\":";
  append_json_integer(out, p.upticks);
  out += ",\"downticks\":";
  append_json_integer(out, p.downticks);
  out += ",\"total_volume\":";
  append_json_number(out, p.total_volume);
  out += ",\"vwap\":";
  append_json_number(out, p.vwap);
  out += '}';
}

void append_json(std::string& out, const ConnectionStatusPayload& p) {
  out += "{\"connected\":";
  append_json_bool(out, p.connected);
  out += ",\"symbol\":";
  append_json_string_or_null(out, p.symbol);
  out += ",\"ibkr_rows\":";
  append_json_integer(out, p.ibkr_rows);
  out += ",\"protocol\":";
  append_json_string_or_null(out, p.protocol);
  out += '}';
}

void append_json(std::string& out, const TradeUpdatePayload& p) {
  out += "{\"time\":";
  append_json_string(out, p.time);
  out += ",\"price\":";
  append_json_number(out, p.price);
  out += ",\"size\":";
  append_json_integer(out, p.size);
  out += ",\"exchange\":";
  append_json_string(out, p.exchange);
  out += '}';
}

void append_json(std::string& out, const TradeDetailPayload& p) {
  out += "{\"aggressor\":";
  append_json_string(out, aggressor::aggressor_name(p.aggressor));
  out += ",\"received_ms\":";
  append_json_integer(out, p.received_ms);
  out += '}';
}

void append_json(std::string& out, const VolumeAtPricePayload& p) {
  // Writes one side as pairs, lifted before hit: 300 lifted and 100 hit give [300,100]. The
  // entries carry no price, so their position is what ties them to a level.
  const auto side = [&out](const std::vector<volume_at_price::Traded>& levels) {
    out += '[';
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i != 0) out += ',';
      out += '[';
      append_json_integer(out, levels[i].lifted);
      out += ',';
      append_json_integer(out, levels[i].hit);
      out += ']';
    }
    out += ']';
  };
  out += "{\"update_count\":";
  append_json_integer(out, p.update_count);
  out += ",\"bids\":";
  side(p.bids);
  out += ",\"asks\":";
  side(p.asks);
  out += '}';
}

void append_json(std::string& out, const CompanyInfoPayload& p) {
  out += "{\"long_name\":";
  append_json_string(out, p.long_name);
  out += ",\"industry\":";
  append_json_string(out, p.industry);
  out += ",\"category\":";
  append_json_string(out, p.category);
  out += '}';
}

// Lets a larger object embed the description without testing for it first.
void append_json(std::string& out, const std::optional<CompanyInfoPayload>& p) {
  if (p) {
    append_json(out, *p);
  } else {
    out += "null";
  }
}

void append_json(std::string& out, const LuldConnectionStatusPayload& p) {
  out += "{\"connected\":";
  append_json_bool(out, p.connected);
  out += '}';
}

void append_json(std::string& out, const LuldUpdatePayload& p) {
  out += "{\"symbol\":";
  append_json_string(out, p.symbol);
  out += ",\"limit_up\":";
  append_json_number(out, p.limit_up);
  out += ",\"limit_down\":";
  append_json_number(out, p.limit_down);
  out += ",\"indicator\":";
  append_json_string_or_null(out, p.indicator);
  out += '}';
}

void append_json(std::string& out, const feed_health::Health& h) {
  auto optional_integer = [&out](std::optional<std::int64_t> value) {
    if (value) {
      append_json_integer(out, *value);
    } else {
      out += "null";
    }
  };
  out += "{\"state\":";
  append_json_string(out, feed_health::state_name(h.state));
  out += ",\"reason\":";
  // Health holds its reason as a plain string, so empty stands for none and is written as null,
  // not "".
  if (h.reason.empty()) {
    out += "null";
  } else {
    append_json_string(out, h.reason);
  }
  out += ",\"attempt\":";
  append_json_integer(out, h.attempt);
  out += ",\"retry_in_s\":";
  optional_integer(h.retry_in_s);
  out += ",\"data_age_ms\":";
  optional_integer(h.data_age_ms);
  out += ",\"silent_ms\":";
  optional_integer(h.silent_ms);
  out += ",\"missed\":";
  append_json_integer(out, h.missed);
  out += ",\"session\":";
  append_json_integer(out, h.session);
  out += '}';
}

std::string to_json(const DepthUpdatePayload& p) {
  // The 512 covers all but the ladders: 161 bytes of keys and braces, eight doubles at 32 and
  // three integers at 24 make 489. With both ladder bounds added, the string need not grow while
  // it is filled.
  return json_of(p, 512 + levels_bound(p.bids) + levels_bound(p.asks));
}
std::string to_json(const ConnectionStatusPayload& p) {
  return json_of(p);
}
std::string to_json(const TradeUpdatePayload& p) {
  return json_of(p);
}
std::string to_json(const TradeDetailPayload& p) {
  return json_of(p);
}
std::string to_json(const VolumeAtPricePayload& p) {
  // Two 20-digit integers with their brackets and commas take 44 bytes, so 48 a level is ample.
  // The figure is an estimate, and a wrong one costs just a reallocation.
  return json_of(p, 32 + 48 * (p.bids.size() + p.asks.size()));
}
std::string to_json(const CompanyInfoPayload& p) {
  return json_of(p);
}
std::string to_json(const LuldConnectionStatusPayload& p) {
  return json_of(p);
}
std::string to_json(const LuldUpdatePayload& p) {
  return json_of(p);
}

std::string to_json(const feed_health::Health& h) {
  return json_of(h);
}

std::string depth_status_json(std::string_view text) {
  std::string out;
  // Two bytes for the quotes; text that needs escapes may still grow past this.
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace ladderline::gui
