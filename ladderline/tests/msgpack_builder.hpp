// Test helper: MessagePack values written with msgpuck, an encoder that shares nothing with our
// decoder. `Mp` is a small value tree with implicit conversions so that tables of messages read
// like the messages themselves:
//
//   encode(map({{"seq", 7}, {"type", "depth"}, {"price", 10.5}}))
//
// Integers take the smallest encoding (non-negative ones an unsigned encoding), doubles float64.
// `raw` splices hand-assembled bytes for what an encoder will not produce (forced encodings,
// duplicate keys through repeated entries, forged lengths, reserved markers).
// The relay_* helpers build complete data messages in the relay's shape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <msgpuck.h>

namespace ladderline::testing {

// Array and Map hold Mp inside Mp itself, which works because a std::vector may name an element
// type that is not yet complete. The constructors are left implicit on purpose of the nested
// braces: each literal picks its own alternative.
struct Mp {
  struct Nil {};
  // A plain float argument would be promoted to double and sent as float64, so float32 needs this
  // wrapper.
  struct F32 {
    float value;
  };
  // Bin and Raw wrap the same std::string as text does. The separate types are what lets the
  // encoder choose between a binary header, no header and a string header.
  struct Bin {
    std::string bytes;
  };
  struct Raw {
    std::string bytes;
  };
  using Array = std::vector<Mp>;
  using Map = std::vector<std::pair<Mp, Mp>>;

  // The active alternative decides the wire type. Each one has its overload in the visitor of
  // encode_into, so a new alternative needs one there as well.
  std::variant<Nil, bool, std::uint64_t, std::int64_t, double, F32, std::string, Bin, Raw, Array,
               Map>
      value;

  Mp(std::nullptr_t) : value(Nil{}) {}
  Mp(bool b) : value(b) {}
  // Leaving bool out keeps true from being sent as the integer 1. Only a negative value is stored
  // as int64, because msgpuck's mp_encode_int takes negative numbers only: 7 is held as unsigned,
  // -7 as signed.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Mp(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        value = static_cast<std::int64_t>(v);
        return;
      }
    }
    value = static_cast<std::uint64_t>(v);
  }
  Mp(double d) : value(d) {}
  // Without this overload a string literal would turn into a bool, since the built-in pointer
  // conversion ranks above one through std::string_view. The text ends at the first zero byte.
  Mp(const char* s) : value(std::string(s)) {}
  Mp(std::string_view s) : value(std::string(s)) {}
  Mp(std::string s) : value(std::move(s)) {}
  Mp(F32 f) : value(f) {}
  Mp(Bin b) : value(std::move(b)) {}
  Mp(Raw r) : value(std::move(r)) {}
  Mp(Array a) : value(std::move(a)) {}
  Mp(Map m) : value(std::move(m)) {}
};

inline Mp nil() {
  return Mp(nullptr);
}
inline Mp f32(float v) {
  return Mp(Mp::F32{v});
}
inline Mp bin(std::string_view bytes) {
  return Mp(Mp::Bin{std::string(bytes)});
}
// A literal passed here stops at its first zero byte. Bytes that include zeros need the list form
// below, or a view with an explicit length.
inline Mp raw(std::string_view bytes) {
  return Mp(Mp::Raw{std::string(bytes)});
}
inline Mp raw(std::initializer_list<std::uint8_t> bytes) {
  return Mp(Mp::Raw{std::string(bytes.begin(), bytes.end())});
}
inline Mp array(std::initializer_list<Mp> items) {
  return Mp(Mp::Array(items));
}
// Entries stay in the order given and repeated keys are kept, because Map is a vector of pairs and
// not an associative container.
inline Mp map(std::initializer_list<std::pair<Mp, Mp>> entries) {
  return Mp(Mp::Map(entries));
}

// Appends to `out` and never clears it, so containers write their header and then recurse for
// their contents into the same string.
inline void encode_into(std::string& out, const Mp& v) {
  struct Visitor {
    std::string& out;
    // Holds one scalar or one header at a time, at most nine bytes in MessagePack. String and
    // binary bodies go straight to `out`, so their length does not matter here. It is mutable
    // because the call operators are const.
    mutable char buf[16];
    // The msgpuck encoders return the position just past what they wrote, which marks the end of
    // the bytes to append.
    void put(char* end) const { out.append(buf, end); }
    void operator()(const Mp::Nil&) const { put(mp_encode_nil(buf)); }
    void operator()(bool b) const { put(mp_encode_bool(buf, b)); }
    void operator()(std::uint64_t u) const { put(mp_encode_uint(buf, u)); }
    void operator()(std::int64_t i) const { put(mp_encode_int(buf, i)); }
    void operator()(double d) const { put(mp_encode_double(buf, d)); }
    void operator()(const Mp::F32& f) const { put(mp_encode_float(buf, f.value)); }
    void operator()(const std::string& s) const {
      put(mp_encode_strl(buf, static_cast<std::uint32_t>(s.size())));
      out += s;
    }
    void operator()(const Mp::Bin& b) const {
      put(mp_encode_binl(buf, static_cast<std::uint32_t>(b.bytes.size())));
      out += b.bytes;
    }
    // No header is written, yet the enclosing array or map still counts this as one item. Raw
    // bytes that hold two values therefore make the announced count differ from the content.
    void operator()(const Mp::Raw& r) const { out += r.bytes; }
    void operator()(const Mp::Array& a) const {
      put(mp_encode_array(buf, static_cast<std::uint32_t>(a.size())));
      for (const Mp& item : a) encode_into(out, item);
    }
    void operator()(const Mp::Map& m) const {
      // The header announces the number of pairs, not of keys and values together: three entries
      // give 3, followed by six encoded values.
      put(mp_encode_map(buf, static_cast<std::uint32_t>(m.size())));
      for (const auto& [k, item] : m) {
        encode_into(out, k);
        encode_into(out, item);
      }
    }
  };
  std::visit(Visitor{out, {}}, v.value);
}

inline std::string encode(const Mp& v) {
  std::string out;
  encode_into(out, v);
  return out;
}

// Complete data messages, keys in the relay's order ("seq", "type", then the fields).
inline Mp relay_depth(std::uint64_t seq, std::string_view symbol, std::int32_t position,
                      std::int32_t operation, std::string_view side, double price,
                      std::int64_t size, std::string_view exchange) {
  return map({{"seq", seq},
              {"type", "depth"},
              {"symbol", symbol},
              {"position", position},
              {"operation", operation},
              {"side", side},
              {"price", price},
              {"size", size},
              {"exchange", exchange}});
}

inline Mp relay_trade(std::uint64_t seq, std::string_view symbol, std::string_view time,
                      double price, std::int64_t size, std::string_view exchange) {
  return map({{"seq", seq},
              {"type", "trade"},
              {"symbol", symbol},
              {"time", time},
              {"price", price},
              {"size", size},
              {"exchange", exchange}});
}

// Both figures are doubles, so even a whole volume such as 1000 goes out as float64 and not as an
// integer.
inline Mp relay_rt_volume(std::uint64_t seq, std::string_view symbol, double total_volume,
                          double vwap) {
  return map({{"seq", seq},
              {"type", "rt_volume"},
              {"symbol", symbol},
              {"total_volume", total_volume},
              {"vwap", vwap}});
}

inline Mp relay_contract_info(std::uint64_t seq, std::string_view symbol,
                              std::string_view long_name, std::string_view industry,
                              std::string_view category) {
  return map({{"seq", seq},
              {"type", "contract_info"},
              {"symbol", symbol},
              {"long_name", long_name},
              {"industry", industry},
              {"category", category}});
}

// One snapshot row in the array form [position, side, price, size, exchange].
inline Mp snapshot_row(std::int32_t position, std::string_view side, double price,
                       std::int64_t size, std::string_view exchange) {
  // A row has no keys, so the order of these five items is its whole meaning.
  return array({position, side, price, size, exchange});
}

// An empty side is still sent as an empty array under its key; it is not left out.
inline Mp relay_snapshot(std::uint64_t seq, std::string_view symbol, Mp::Array bids,
                         Mp::Array asks) {
  return map({{"seq", seq},
              {"type", "snapshot"},
              {"symbol", symbol},
              {"bids", Mp(std::move(bids))},
              {"asks", Mp(std::move(asks))}});
}

inline Mp relay_depth_status(std::uint64_t seq, std::string_view symbol, std::string_view message) {
  return map({{"seq", seq}, {"type", "depth_status"}, {"symbol", symbol}, {"message", message}});
}

// `indicator` nullptr sends nil.
inline Mp relay_luld(std::uint64_t seq, std::string_view symbol, double limit_up, double limit_down,
                     Mp indicator) {
  return map({{"seq", seq},
              {"type", "luld"},
              {"symbol", symbol},
              {"limit_up", limit_up},
              {"limit_down", limit_down},
              {"indicator", std::move(indicator)}});
}

}  // namespace ladderline::testing
