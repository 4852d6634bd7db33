#include "ladderline/l2_types.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ladderline/json_text.hpp"
#include "ladderline/utf8.hpp"

namespace ladderline::l2_types {
namespace {

// Containers nested deeper than this are refused, which also bounds the recursion of skip().
constexpr int kMaxDepth = 1024;
// A declared array length reserves at most this much memory up front; the rest grows as
// elements are actually read.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// The kinds are numbered by their place in L2Message. kind_of() and kRequired repeat that order by
// hand, so a reordered variant needs both changed as well.
constexpr std::size_t kKindCount = std::variant_size_v<L2Message>;

// Every key the decoder knows; kOther stands for any key it ignores.
enum class Field : std::uint8_t {
  // The enumerators index kFieldNames and give the bit positions of a FieldSet, so the names must
  // keep the same order, and no more than 32 values fit.
  kSymbol,
  kPosition,
  kOperation,
  kSide,
  kPrice,
  kSize,
  kExchange,
  kTime,
  kTotalVolume,
  kVwap,
  kLongName,
  kIndustry,
  kCategory,
  kBids,
  kAsks,
  kMessage,
  kLimitUp,
  kLimitDown,
  kIndicator,
  kSeq,
  kType,
  // Must stay last: its value is the size of kFieldNames.
  kOther,
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::kOther)> kFieldNames = {
    "symbol", "position",     "operation", "side",       "price",     "size",     "exchange",
    "time",   "total_volume", "vwap",      "long_name",  "industry",  "category", "bids",
    "asks",   "message",      "limit_up",  "limit_down", "indicator", "seq",      "type"};

// `f` must not be kOther, which has no entry in the table; context() tests for it before calling.
std::string_view name_of(Field f) {
  return kFieldNames[static_cast<std::size_t>(f)];
}

// A key of N bytes (3 <= N <= 16) as two words, read with whole, possibly overlapping loads: no
// byte-wise assembly through memory (which stalls store forwarding), and both sides of a compare
// have the same length, so the overlap is the same on both.
struct KeyWords {
  std::uint64_t lo = 0;
  // Stays 0 for keys of up to 8 bytes, which fit in `lo`.
  std::uint64_t hi = 0;

  friend constexpr bool operator==(KeyWords, KeyWords) = default;
};

// load_le() reads in the byte order of the machine while literal_le() builds little-endian values.
// On a big-endian machine the two would differ and no key would match.
static_assert(std::endian::native == std::endian::little);

template <std::size_t Width>
std::uint64_t load_le(const char* p) {
  if constexpr (Width == 1) {
    // Goes through unsigned char so that a byte of 0x80 or more does not spread its sign into the
    // higher bits, where it would spoil the OR in key_words().
    return static_cast<unsigned char>(*p);
  } else {
    using T = std::conditional_t<Width == 2, std::uint16_t,
                                 std::conditional_t<Width == 4, std::uint32_t, std::uint64_t>>;
    static_assert(sizeof(T) == Width);
    T v;
    // memcpy because a key may start at an address that is not aligned for T.
    std::memcpy(&v, p, Width);
    return v;
  }
}

template <std::size_t N>
KeyWords key_words(const char* k) {
  static_assert(N >= 3 && N <= 16);
  if constexpr (N == 3) {
    // The first two bytes fill bits 0 to 15 and the third fills bits 16 to 23.
    return {load_le<2>(k) | load_le<1>(k + 2) << 16, 0};
  } else if constexpr (N <= 8) {
    // For the 7 bytes of "message" the loads are "mess" and "sage", which share one "s". With N =
    // 4 both loads read the same bytes, which does no harm to a compare.
    return {load_le<4>(k) | load_le<4>(k + N - 4) << 32, 0};
  } else {
    // For the 9 bytes of "operation" the loads cover bytes 0 to 7 and 1 to 8.
    return {load_le<8>(k), load_le<8>(k + N - 8)};
  }
}

consteval std::uint64_t literal_le(std::string_view s, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Byte i lands at bit 8 * i, as a little-endian load would put it: "se" (0x73, 0x65) gives
    // 0x6573.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

// key_words() of a literal, computed at compile time.
consteval KeyWords literal_words(std::string_view s) {
  // The split into loads must mirror key_words() exactly, overlap included, or equal keys would
  // compare as different.
  const std::size_t n = s.size();
  if (n == 3) return {literal_le(s, 0, 2) | literal_le(s, 2, 1) << 16, 0};
  if (n <= 8) return {literal_le(s, 0, 4) | literal_le(s, n - 4, 4) << 32, 0};
  return {literal_le(s, 0, 8), literal_le(s, n - 8, 8)};
}

// Length first, then the bytes as words: most keys are found or rejected by their size alone.
Field field_of(std::string_view k) {
  // In each case the label, the template argument and the length of the literals must be the same
  // number. A new key of a length not listed needs its own case, or it is treated as unknown.
  switch (k.size()) {
    case 3: {
      const KeyWords w = key_words<3>(k.data());
      if (w == literal_words("seq")) return Field::kSeq;
      break;
    }
    case 4: {
      const KeyWords w = key_words<4>(k.data());
      if (w == literal_words("side")) return Field::kSide;
      if (w == literal_words("size")) return Field::kSize;
      if (w == literal_words("type")) return Field::kType;
      if (w == literal_words("time")) return Field::kTime;
      if (w == literal_words("vwap")) return Field::kVwap;
      if (w == literal_words("bids")) return Field::kBids;
      if (w == literal_words("asks")) return Field::kAsks;
      break;
    }
    case 5: {
      const KeyWords w = key_words<5>(k.data());
      if (w == literal_words("price")) return Field::kPrice;
      break;
    }
    case 6: {
      const KeyWords w = key_words<6>(k.data());
      if (w == literal_words("symbol")) return Field::kSymbol;
      break;
    }
    case 7: {
      const KeyWords w = key_words<7>(k.data());
      if (w == literal_words("message")) return Field::kMessage;
      break;
    }
    case 8: {
      const KeyWords w = key_words<8>(k.data());
      if (w == literal_words("position")) return Field::kPosition;
      if (w == literal_words("exchange")) return Field::kExchange;
      if (w == literal_words("industry")) return Field::kIndustry;
      if (w == literal_words("category")) return Field::kCategory;
      if (w == literal_words("limit_up")) return Field::kLimitUp;
      break;
    }
    case 9: {
      const KeyWords w = key_words<9>(k.data());
      if (w == literal_words("operation")) return Field::kOperation;
      if (w == literal_words("long_name")) return Field::kLongName;
      if (w == literal_words("indicator")) return Field::kIndicator;
      break;
    }
    case 10: {
      const KeyWords w = key_words<10>(k.data());
      if (w == literal_words("limit_down")) return Field::kLimitDown;
      break;
    }
    case 12: {
      const KeyWords w = key_words<12>(k.data());
      if (w == literal_words("total_volume")) return Field::kTotalVolume;
      break;
    }
    // Too short, too long or a length that no known key has, so the bytes are not read at all.
    default:
      break;
  }
  return Field::kOther;
}

// Index of the kind named `name`, or kKindCount.
std::size_t kind_of(std::string_view name) {
  // The returned numbers are positions in L2Message, not an order of their own: "depth" is 0 and
  // "luld" is 6.
  switch (name.size()) {
    case 4:
      if (key_words<4>(name.data()) == literal_words("luld")) return 6;
      break;
    case 5: {
      const KeyWords w = key_words<5>(name.data());
      if (w == literal_words("depth")) return 0;
      if (w == literal_words("trade")) return 1;
      break;
    }
    case 8:
      if (key_words<8>(name.data()) == literal_words("snapshot")) return 4;
      break;
    case 9:
      if (key_words<9>(name.data()) == literal_words("rt_volume")) return 2;
      break;
    case 12:
      if (key_words<12>(name.data()) == literal_words("depth_status")) return 5;
      break;
    case 13:
      if (key_words<13>(name.data()) == literal_words("contract_info")) return 3;
      break;
    default:
      break;
  }
  return kKindCount;
}

using FieldSet = std::uint32_t;
// kOther would be bit 21, so the fields fit in the 32 bits with room to spare.
constexpr FieldSet bit(Field f) {
  return FieldSet{1} << static_cast<unsigned>(f);
}

// Required fields of each kind in declaration order, so that the first missing one is named.
constexpr Field kDepthRequired[] = {Field::kSymbol, Field::kPosition, Field::kOperation,
                                    Field::kSide,   Field::kPrice,    Field::kSize};
// The exchange is decoded when it is present, but it is not listed here, so leaving it out is no
// error. The same goes for depth messages.
constexpr Field kTradeRequired[] = {Field::kSymbol, Field::kTime, Field::kPrice, Field::kSize};
constexpr Field kRtVolumeRequired[] = {Field::kSymbol, Field::kTotalVolume, Field::kVwap};
constexpr Field kContractInfoRequired[] = {Field::kSymbol, Field::kLongName, Field::kIndustry,
                                           Field::kCategory};
constexpr Field kSnapshotRequired[] = {Field::kSymbol, Field::kBids, Field::kAsks};
constexpr Field kDepthStatusRequired[] = {Field::kSymbol, Field::kMessage};
// The indicator is left out of the list for the same reason.
constexpr Field kLuldRequired[] = {Field::kSymbol, Field::kLimitUp, Field::kLimitDown};
// Indexed by the position of the kind in L2Message, which run() takes from message.index().
constexpr std::array<std::span<const Field>, kKindCount> kRequired = {
    kDepthRequired,    kTradeRequired,       kRtVolumeRequired, kContractInfoRequired,
    kSnapshotRequired, kDepthStatusRequired, kLuldRequired};
// The fields a row in map form must have. A row in array form meets the same rule by having at
// least 4 elements.
constexpr Field kEntryRequired[] = {Field::kPosition, Field::kSide, Field::kPrice, Field::kSize};

// Relay texts are short and almost always ASCII: one OR over the bytes settles those before the
// full check.
bool valid_utf8(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  // The high bit of `any` is set if at least one byte has it, so a value below 0x80 means pure
  // ASCII. Empty text leaves 0 and passes.
  return any < 0x80 || utf8::is_valid(s);
}

std::uint16_t load16(const std::uint8_t* q) {
  std::uint16_t v;
  std::memcpy(&v, q, sizeof v);
  // MessagePack stores numbers with the highest byte first, so the bytes are swapped for this
  // little-endian machine: 0x01 0x02 becomes 0x0102.
  return __builtin_bswap16(v);
}
std::uint32_t load32(const std::uint8_t* q) {
  std::uint32_t v;
  std::memcpy(&v, q, sizeof v);
  return __builtin_bswap32(v);
}
std::uint64_t load64(const std::uint8_t* q) {
  std::uint64_t v;
  std::memcpy(&v, q, sizeof v);
  return __builtin_bswap64(v);
}

// An integer as read from any of the MessagePack integer encodings.
struct Integer {
  // For -1 these are 64 one-bits. `negative` is what tells that from the largest unsigned value,
  // so readers must look at it before they use the bits.
  std::uint64_t bits = 0;  // the value, or its two's complement when negative
  bool negative = false;

  std::string text() const {
    return negative ? fmt::format("integer `{}`", static_cast<std::int64_t>(bits))
                    : fmt::format("integer `{}`", bits);
  }
};

template <std::size_t... k>
void emplace_kind(L2Message& m, std::size_t kind, std::index_sequence<k...>) {
  ((kind == k ? void(m.emplace<k>()) : void()), ...);
}

// kWrongType means that nothing was consumed and no text was written, so the caller can try
// another type at the same byte or word the error itself. With kFailed the text is already in
// error_.
enum class Read : std::uint8_t { kOk, kWrongType, kFailed };

// One pass over one message. Every read checks the remaining length first; a failing read
// leaves its text in error_.
class Decoder {
 public:
  // Holds pointers into the input and no copy, so the bytes must outlive the decoder.
  explicit Decoder(std::span<const std::uint8_t> bytes)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Decodes into `envelope`, which must be default-constructed; false leaves the reason for
  // take_error().
  bool run(L2Envelope& envelope);
  // Moves the text out, so it is meant to be called once, after run() has returned false.
  DecodeError take_error() { return DecodeError{std::move(error_)}; }

 private:
  struct Pending {
    Field field;
    // Points at the first byte of the value, after its key, so that decoding can start there
    // later.
    const std::uint8_t* value;
  };

  // The result is false in every case, which lets callers end with `return fail(...)`.
  [[gnu::cold]] bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_end() {
    // Reports the length of the whole input, not the cursor: that is where the data ran out.
    return fail(fmt::format("unexpected end of input after {} bytes", size()));
  }
  bool fail_type(std::string_view expected, Field f) {
    // describe() looks at the byte under p_, so this may be called only while the cursor still
    // stands on the offending value.
    return fail(fmt::format("invalid type: {}, expected {}{}", describe(), expected, context(f)));
  }
  bool fail_value(const std::string& unexpected, std::string_view expected, Field f) {
    return fail(fmt::format("invalid value: {}, expected {}{}", unexpected, expected, context(f)));
  }
  bool fail_duplicate(Field f) { return fail(fmt::format("duplicate field `{}`", name_of(f))); }
  bool fail_missing(Field f) { return fail(fmt::format("missing field `{}`", name_of(f))); }

  static std::string context(Field f) {
    return f == Field::kOther ? std::string() : fmt::format(" (field `{}`)", name_of(f));
  }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Compares with the number of bytes left instead of computing p_ + n, which a huge declared
  // length could push outside the buffer.
  bool need(std::size_t n) { return static_cast<std::size_t>(end_ - p_) >= n || fail_end(); }

  std::string describe() const;

  bool read_length(std::size_t width, std::uint64_t& n);
  bool read_container_header(bool want_map, std::uint64_t& n, Read& how);
  [[gnu::always_inline]] Read read_integer(Integer& out);
  [[gnu::always_inline]] Read read_raw_text(std::string_view& out);
  [[gnu::always_inline]] bool read_key(Field& f, int level);
  bool skip(int level);

  bool read_text(std::string& out, Field f, std::string_view expected);
  bool read(std::string& out, Field f, int level);
  bool read(std::optional<std::string>& out, Field f, int level);
  bool read(std::int32_t& out, Field f, int level);
  bool read(std::int64_t& out, Field f, int level);
  bool read(std::uint64_t& out, Field f, int level);
  bool read(double& out, Field f, int level);
  bool read(std::vector<SnapshotEntry>& out, Field f, int level);
  bool read_entry(SnapshotEntry& out, int level);
  bool read_kind(std::size_t& kind);

  template <class T>
  bool put(FieldSet& seen, Field f, T& member, int level) {
    // Tested before the value is read, so on a repeat the cursor is still at the start of that
    // value. The set is passed in because snapshot rows keep one of their own.
    if (seen & bit(f)) return fail_duplicate(f);
    // Marked before the read, so a value that fails to decode does not count as missing as well.
    seen |= bit(f);
    return read(member, f, level);
  }

  bool set(DepthMessage& m, Field f, int level);
  bool set(TradeMessage& m, Field f, int level);
  bool set(RtVolumeMessage& m, Field f, int level);
  bool set(ContractInfoMessage& m, Field f, int level);
  bool set(SnapshotMessage& m, Field f, int level);
  bool set(DepthStatusMessage& m, Field f, int level);
  bool set(LuldMessage& m, Field f, int level);
  bool set_field(L2Message& m, Field f) {
    // The held kind selects the set() overload. Level 1 is the envelope's own map, which contains
    // these fields.
    return std::visit([&](auto& alt) { return set(alt, f, 1); }, m);
  }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  // Covers the fields of the message alone; run() keeps track of "seq" and "type" in its own
  // variables.
  FieldSet seen_ = 0;
  std::string error_;
};

// Names the value at p_ for an "invalid type" text, reading only bytes that exist.
std::string Decoder::describe() const {
  if (p_ >= end_) return "end of input";
  const std::uint8_t m = *p_;
  const auto avail = static_cast<std::size_t>(end_ - p_);
  if (m <= 0x7F || m >= 0xE0 || (m >= 0xCC && m <= 0xD3)) {
    // Reads through a copy, so this decoder's cursor and error text stay as they are. If the
    // integer is cut off, the failure stays in the copy and the plain word is used.
    Decoder copy = *this;
    Integer i;
    if (copy.read_integer(i) == Read::kOk) return i.text();
    return "integer";
  }
  // Marker and 4 bytes of data. With fewer bytes the check further down gives the name without a
  // value.
  if (m == 0xCA && avail >= 5) {
    std::uint32_t bits = load32(p_ + 1);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return fmt::format("floating point `{}`", f);
  }
  if (m == 0xCB && avail >= 9) {
    std::uint64_t bits = load64(p_ + 1);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return fmt::format("floating point `{}`", d);
  }
  if (m == 0xCA || m == 0xCB) return "floating point";
  if ((m >= 0xA0 && m <= 0xBF) || (m >= 0xD9 && m <= 0xDB)) return "string";
  if (m >= 0xC4 && m <= 0xC6) return "byte array";
  if ((m >= 0x90 && m <= 0x9F) || m == 0xDC || m == 0xDD) return "sequence";
  if ((m >= 0x80 && m <= 0x8F) || m == 0xDE || m == 0xDF) return "map";
  if (m == 0xC0) return "nil";
  if (m == 0xC2) return "boolean `false`";
  if (m == 0xC3) return "boolean `true`";
  if (m == 0xC1) return "reserved byte 0xc1";
  return "extension";
}

// Reads a big-endian length of `width` bytes that follows the marker at p_.
bool Decoder::read_length(std::size_t width, std::uint64_t& n) {
  // The marker is still unread here, hence one byte more than the width. On failure neither p_ nor
  // `n` changes.
  if (!need(1 + width)) return false;
  switch (width) {
    case 1:
      n = p_[1];
      break;
    case 2:
      n = load16(p_ + 1);
      break;
    default:
      // Width 4, the remaining size that callers ask for.
      n = load32(p_ + 1);
      break;
  }
  p_ += 1 + width;
  return true;
}

// Reads an array (or map) header; `how` is kWrongType, with nothing consumed, for any other
// value. Used only at fixed shallow levels (envelope, snapshot lists and rows), so it has no
// depth check of its own.
bool Decoder::read_container_header(bool want_map, std::uint64_t& n, Read& how) {
  if (!need(1)) {
    how = Read::kFailed;
    return false;
  }
  const std::uint8_t m = *p_;
  // Short containers keep their count in the low half of the marker: 0x93 is an array of 3 and
  // 0x82 a map of 2 pairs.
  const std::uint8_t fix = want_map ? 0x80 : 0x90;
  const std::uint8_t m16 = want_map ? 0xDE : 0xDC;
  bool ok;
  if ((m & 0xF0) == fix) {
    n = m & 0x0F;
    ++p_;
    ok = true;
  } else if (m == m16) {
    ok = read_length(2, n);
  } else if (m == m16 + 1) {
    // The marker for a 32-bit count directly follows the one for 16 bits, in arrays (0xDC, 0xDD)
    // and maps (0xDE, 0xDF) alike.
    ok = read_length(4, n);
  } else {
    how = Read::kWrongType;
    return false;
  }
  how = ok ? Read::kOk : Read::kFailed;
  return ok;
}

// Small values sit in the marker itself; the other eight encodings differ in width and sign. The
// cursor moves only on success, so a wrong type can still be described or tried as something else.
inline Read Decoder::read_integer(Integer& out) {
  if (!need(1)) return Read::kFailed;
  const std::uint8_t m = *p_;
  if (m <= 0x7F) {
    out = {m, false};
    ++p_;
    return Read::kOk;
  }
  if (m >= 0xE0) {
    // The cast to int8_t comes first so that the sign spreads over all 64 bits: 0xFF becomes -1
    // and 0xE0 becomes -32.
    out = {static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m))),
           true};
    ++p_;
    return Read::kOk;
  }
  std::size_t width;
  bool is_signed;
  switch (m) {
    case 0xCC:
      width = 1, is_signed = false;
      break;
    case 0xCD:
      width = 2, is_signed = false;
      break;
    case 0xCE:
      width = 4, is_signed = false;
      break;
    case 0xCF:
      width = 8, is_signed = false;
      break;
    case 0xD0:
      width = 1, is_signed = true;
      break;
    case 0xD1:
      width = 2, is_signed = true;
      break;
    case 0xD2:
      width = 4, is_signed = true;
      break;
    case 0xD3:
      width = 8, is_signed = true;
      break;
    default:
      return Read::kWrongType;
  }
  if (!need(1 + width)) return Read::kFailed;
  const std::uint8_t* q = p_ + 1;
  // The payload is read both ways, and is_signed picks one afterwards. The narrow signed casts
  // below extend the sign: the bytes 0xFF 0xFE give -2 as `s` and 65534 as `u`.
  std::int64_t s = 0;
  std::uint64_t u = 0;
  switch (width) {
    case 1:
      u = q[0];
      s = static_cast<std::int8_t>(q[0]);
      break;
    case 2:
      u = load16(q);
      s = static_cast<std::int16_t>(load16(q));
      break;
    case 4:
      u = load32(q);
      s = static_cast<std::int32_t>(load32(q));
      break;
    default:
      u = load64(q);
      s = static_cast<std::int64_t>(u);
      break;
  }
  // A signed encoding that holds 5 is not marked negative, so it is accepted wherever an unsigned
  // 5 would be.
  out = is_signed ? Integer{static_cast<std::uint64_t>(s), s < 0} : Integer{u, false};
  p_ += 1 + width;
  return Read::kOk;
}

// A str, or a bin holding valid UTF-8, as a view into the input.
inline Read Decoder::read_raw_text(std::string_view& out) {
  if (!need(1)) return Read::kFailed;
  const std::uint8_t m = *p_;
  std::uint64_t n;
  if ((m & 0xE0) == 0xA0) {
    // The low five bits are the length, so 0xA5 starts a text of 5 bytes.
    n = m & 0x1F;
    ++p_;
  } else if (m == 0xD9 || m == 0xC4) {
    if (!read_length(1, n)) return Read::kFailed;
  } else if (m == 0xDA || m == 0xC5) {
    if (!read_length(2, n)) return Read::kFailed;
  } else if (m == 0xDB || m == 0xC6) {
    if (!read_length(4, n)) return Read::kFailed;
  } else {
    return Read::kWrongType;
  }
  // The header is already consumed, so a text longer than the input has to be kFailed; kWrongType
  // would break the promise that nothing was read.
  if (!need(n)) return Read::kFailed;
  out = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return Read::kOk;
}

// Keys are matched as bytes; a key that is neither str nor bin is skipped like any value and
// counts as unknown.
inline bool Decoder::read_key(Field& f, int level) {
  std::string_view key;
  switch (read_raw_text(key)) {
    case Read::kOk:
      // An unknown key is no failure: it gives kOther, and the caller then skips the value.
      f = field_of(key);
      return true;
    case Read::kWrongType:
      f = Field::kOther;
      // The key may even be a container, so its full extent has to be skipped for the cursor to
      // reach the value.
      return skip(level);
    case Read::kFailed:
      break;
  }
  return false;
}

// Skips one well-formed value held by a container at nesting level `level`.
bool Decoder::skip(int level) {
  if (!need(1)) return false;
  const std::uint8_t m = *p_;
  std::uint64_t bytes = 0;
  std::uint64_t children = 0;
  bool container = false;
  if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) {
    ++p_;
    return true;
  }
  if ((m & 0xE0) == 0xA0) {
    bytes = m & 0x1F;
    ++p_;
  } else if ((m & 0xF0) == 0x90) {
    children = m & 0x0F;
    container = true;
    ++p_;
  } else if ((m & 0xF0) == 0x80) {
    // A map holds a key and a value per pair, so 0x82 means 4 children.
    children = 2 * static_cast<std::uint64_t>(m & 0x0F);
    container = true;
    ++p_;
  } else {
    bool ok = true;
    switch (m) {
      case 0xC4:
      case 0xD9:
        ok = read_length(1, bytes);
        break;
      case 0xC5:
      case 0xDA:
        ok = read_length(2, bytes);
        break;
      case 0xC6:
      case 0xDB:
        ok = read_length(4, bytes);
        break;
      case 0xC7:
        // The declared length leaves out the type byte, so a length of 3 means 4 bytes to skip. If
        // read_length() failed, the sum is discarded with the check of `ok`.
        ok = read_length(1, bytes), ++bytes;
        break;  // ext: type byte + data
      case 0xC8:
        ok = read_length(2, bytes), ++bytes;
        break;
      case 0xC9:
        ok = read_length(4, bytes), ++bytes;
        break;
      case 0xCA:
      case 0xCE:
      case 0xD2:
        // These markers have no length field, so the marker is stepped over here. In the other
        // cases read_length() has done that.
        bytes = 4, ++p_;
        break;
      case 0xCB:
      case 0xCF:
      case 0xD3:
        bytes = 8, ++p_;
        break;
      case 0xCC:
      case 0xD0:
        bytes = 1, ++p_;
        break;
      case 0xCD:
      case 0xD1:
        bytes = 2, ++p_;
        break;
      case 0xD4:
        bytes = 2, ++p_;
        break;  // fixext: type byte + 1, 2, 4, 8 or 16 bytes
      case 0xD5:
        bytes = 3, ++p_;
        break;
      case 0xD6:
        bytes = 5, ++p_;
        break;
      case 0xD7:
        bytes = 9, ++p_;
        break;
      case 0xD8:
        // 16 bytes of data and the type byte.
        bytes = 17, ++p_;
        break;
      case 0xDC:
        ok = read_length(2, children), container = true;
        break;
      case 0xDD:
        ok = read_length(4, children), container = true;
        break;
      case 0xDE:
        // Doubling cannot overflow, because the count comes from at most 32 bits and is held in
        // 64.
        ok = read_length(2, children), children *= 2, container = true;
        break;
      case 0xDF:
        ok = read_length(4, children), children *= 2, container = true;
        break;
      default:
        // Only 0xC1, which MessagePack reserves, gets here. p_ has not moved, so the offset is
        // that of the marker.
        return fail(fmt::format("invalid MessagePack marker 0x{:02x} at byte {}", m, offset()));
    }
    if (!ok) return false;
  }
  if (container) {
    // Checked before the first child is read, so an empty container beyond the limit is refused
    // too.
    if (level + 1 > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    // Each child takes at least one byte, so a forged count ends at the end of the input.
    for (std::uint64_t i = 0; i < children; ++i) {
      if (!skip(level + 1)) return false;
    }
    return true;
  }
  if (!need(bytes)) return false;
  p_ += bytes;
  return true;
}

// `expected` is the wording for the error, which is all that differs between a plain and an
// optional text.
bool Decoder::read_text(std::string& out, Field f, std::string_view expected) {
  std::string_view s;
  switch (read_raw_text(s)) {
    case Read::kOk:
      break;
    case Read::kWrongType:
      return fail_type(expected, f);
    case Read::kFailed:
      return false;
  }
  if (!valid_utf8(s)) {
    return fail_value("text that is not valid UTF-8", expected, f);
  }
  out.clear();
  // Copied, since the view points into the input and the message may outlive it.
  out.append(s);
  return true;
}

bool Decoder::read(std::string& out, Field f, int) {
  return read_text(out, f, "a string");
}

bool Decoder::read(std::optional<std::string>& out, Field f, int) {
  // Tests p_ by hand instead of calling need(): on empty input it falls through to read_text(),
  // which reports the end of the input.
  if (p_ < end_ && *p_ == 0xC0) {
    ++p_;
    out.reset();
    return true;
  }
  // read_text() needs a string to fill, so one is created first. If the read fails an empty string
  // stays behind, but then the whole message is refused.
  return read_text(out.emplace(), f, "a string or nil");
}

bool Decoder::read(std::uint64_t& out, Field f, int) {
  Integer i;
  switch (read_integer(i)) {
    case Read::kOk:
      break;
    case Read::kWrongType:
      return fail_type("u64", f);
    case Read::kFailed:
      return false;
  }
  // The value is already consumed here, so the text comes from `i` and not from describe().
  if (i.negative) return fail_value(i.text(), "u64", f);
  out = i.bits;
  return true;
}

bool Decoder::read(std::int64_t& out, Field f, int) {
  Integer i;
  switch (read_integer(i)) {
    case Read::kOk:
      break;
    case Read::kWrongType:
      return fail_type("i64", f);
    case Read::kFailed:
      return false;
  }
  // Negative values come from a signed encoding of at most 64 bits and so fit. Among the others,
  // 9223372036854775808 is the first to be refused.
  if (!i.negative &&
      i.bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail_value(i.text(), "i64", f);
  }
  out = static_cast<std::int64_t>(i.bits);
  return true;
}

bool Decoder::read(std::int32_t& out, Field f, int) {
  Integer i;
  switch (read_integer(i)) {
    case Read::kOk:
      break;
    case Read::kWrongType:
      return fail_type("i32", f);
    case Read::kFailed:
      return false;
  }
  const auto v = static_cast<std::int64_t>(i.bits);
  // A non-negative value is judged by its unsigned bits: 18446744073709551615 would be -1 in `v`
  // and would seem to fit.
  const bool fits = i.negative ? v >= std::numeric_limits<std::int32_t>::min()
                               : i.bits <= std::numeric_limits<std::int32_t>::max();
  if (!fits) return fail_value(i.text(), "i32", f);
  out = static_cast<std::int32_t>(v);
  return true;
}

// Takes both float widths and integers too, so a price sent as the integer 12 reads as 12.0.
bool Decoder::read(double& out, Field f, int) {
  if (!need(1)) return false;
  const std::uint8_t m = *p_;
  if (m == 0xCB) {
    if (!need(9)) return false;
    const std::uint64_t bits = load64(p_ + 1);
    std::memcpy(&out, &bits, sizeof out);
    p_ += 9;
    return true;
  }
  if (m == 0xCA) {
    if (!need(5)) return false;
    const std::uint32_t bits = load32(p_ + 1);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // Widening a float to double is exact, but it keeps the float's rounding: 0.1 sent in 4 bytes
    // does not become the double 0.1.
    out = v;
    p_ += 5;
    return true;
  }
  Integer i;
  switch (read_integer(i)) {
    case Read::kOk:
      break;
    case Read::kWrongType:
      return fail_type("f64", f);
    case Read::kFailed:
      return false;
  }
  // The bits of a negative number must go through int64_t, or -1 would turn into about 1.8e19.
  // Integers beyond 2^53 may be rounded.
  out = i.negative ? static_cast<double>(static_cast<std::int64_t>(i.bits))
                   : static_cast<double>(i.bits);
  return true;
}

bool Decoder::read(std::vector<SnapshotEntry>& out, Field f, int level) {
  std::uint64_t n;
  Read how;
  if (!read_container_header(false, n, how)) {
    // read_container_header() has already written the text if the header was cut off, so false is
    // enough in that case.
    return how == Read::kWrongType ? fail_type("a sequence", f) : false;
  }
  // Never trust a declared count beyond what the input and the reserve cap allow.
  const std::uint64_t cap = std::min<std::uint64_t>(
      {n, static_cast<std::uint64_t>(end_ - p_), kMaxReserveBytes / sizeof(SnapshotEntry)});
  out.clear();
  // A row takes at least one byte, so with 100 bytes left a claim of a million rows reserves room
  // for 100 at most.
  out.reserve(static_cast<std::size_t>(cap));
  for (std::uint64_t i = 0; i < n; ++i) {
    // Counted as read, not judged by the declared count: a cut-off list is still reported as
    // the end of the input, and memory stays bounded by the rows actually held.
    if (i == kMaxSnapshotRows) {
      return fail(fmt::format("invalid length {}, expected at most {} snapshot rows{}", n,
                              kMaxSnapshotRows, context(f)));
    }
    // The row is added first and filled in place. A failure leaves it half filled, but the message
    // is then refused as a whole.
    if (!read_entry(out.emplace_back(), level + 1)) return false;
  }
  return true;
}

// One snapshot row, as an array of 4 or 5 elements or as a map; `level` is the level of the
// list that holds it.
bool Decoder::read_entry(SnapshotEntry& out, int level) {
  std::uint64_t n;
  Read how;
  // The array form is tried first. If the value is not an array nothing has been consumed, so the
  // map form can be tried at the same byte.
  if (read_container_header(false, n, how)) {
    if (n < 4 || n > 5) {
      return fail(
          fmt::format("invalid length {}, expected struct SnapshotEntry with 5 elements", n));
    }
    // Array elements have no keys, so their order is the format: position, side, price, size,
    // exchange. && keeps that order and stops at the first failure; with 4 elements the exchange
    // keeps its default.
    return read(out.position, Field::kPosition, level + 1) &&
           read(out.side, Field::kSide, level + 1) && read(out.price, Field::kPrice, level + 1) &&
           read(out.size, Field::kSize, level + 1) &&
           (n == 4 || read(out.exchange, Field::kExchange, level + 1));
  }
  // An array header that was cut off must end here; trying it as a map would replace its error
  // text.
  if (how == Read::kFailed) return false;
  if (!read_container_header(true, n, how)) {
    return how == Read::kWrongType ? fail_type("struct SnapshotEntry", Field::kOther) : false;
  }
  // Starts empty for each row, since the same fields come again in the next one; seen_ would
  // report them as duplicates.
  FieldSet seen = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Field f;
    if (!read_key(f, level + 1)) return false;
    bool ok;
    switch (f) {
      case Field::kPosition:
        ok = put(seen, f, out.position, level + 1);
        break;
      case Field::kSide:
        ok = put(seen, f, out.side, level + 1);
        break;
      case Field::kPrice:
        ok = put(seen, f, out.price, level + 1);
        break;
      case Field::kSize:
        ok = put(seen, f, out.size, level + 1);
        break;
      case Field::kExchange:
        ok = put(seen, f, out.exchange, level + 1);
        break;
      default:
        // Besides unknown keys this takes known ones that have no place in a row, such as
        // "symbol".
        ok = skip(level + 1);
        break;
    }
    if (!ok) return false;
  }
  for (Field f : kEntryRequired) {
    if (!(seen & bit(f))) return fail_missing(f);
  }
  return true;
}

// The "type" value: a kind name (str or bin) or a non-negative integer index.
bool Decoder::read_kind(std::size_t& kind) {
  std::string_view name;
  switch (read_raw_text(name)) {
    case Read::kOk:
      // The known names are plain ASCII, so a match needs no UTF-8 check.
      if (const std::size_t k = kind_of(name); k < kKindCount) {
        kind = k;
        return true;
      }
      // The name is about to be quoted in the error text, so it has to be valid text first.
      if (!valid_utf8(name)) {
        return fail_value("text that is not valid UTF-8", "variant identifier", Field::kType);
      }
      return fail(
          fmt::format("unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, "
                      "`contract_info`, `snapshot`, `depth_status`, `luld`",
                      name));
    // Nothing was consumed, so the value can be read again as an integer.
    case Read::kWrongType:
      break;
    case Read::kFailed:
      return false;
  }
  Integer i;
  switch (read_integer(i)) {
    case Read::kOk:
      break;
    case Read::kWrongType:
      return fail_type("variant identifier", Field::kType);
    case Read::kFailed:
      return false;
  }
  if (i.negative) {
    // Worded here and not through fail_type(), because p_ has moved past the integer and
    // describe() would name the value after it.
    return fail(fmt::format("invalid type: {}, expected variant identifier{}", i.text(),
                            context(Field::kType)));
  }
  // The index counts the kinds as kind_of() does, so 1 means the same as "trade".
  if (i.bits >= kKindCount) {
    return fail_value(i.text(), fmt::format("variant index 0 <= i < {}", kKindCount), Field::kType);
  }
  kind = static_cast<std::size_t>(i.bits);
  return true;
}

// The set() overloads share one pattern: a field that belongs to the kind goes through put() into
// its member, another is skipped. A field of a different kind is therefore ignored, and missing
// ones are found by run() at the end.
bool Decoder::set(DepthMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kPosition:
      return put(seen_, f, m.position, level);
    case Field::kOperation:
      return put(seen_, f, m.operation, level);
    case Field::kSide:
      return put(seen_, f, m.side, level);
    case Field::kPrice:
      return put(seen_, f, m.price, level);
    case Field::kSize:
      return put(seen_, f, m.size, level);
    case Field::kExchange:
      return put(seen_, f, m.exchange, level);
    default:
      return skip(level);
  }
}

bool Decoder::set(TradeMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kTime:
      return put(seen_, f, m.time, level);
    case Field::kPrice:
      return put(seen_, f, m.price, level);
    case Field::kSize:
      return put(seen_, f, m.size, level);
    case Field::kExchange:
      return put(seen_, f, m.exchange, level);
    default:
      // "position" or "side", for instance, end up here in a trade and are stepped over without a
      // type check.
      return skip(level);
  }
}

bool Decoder::set(RtVolumeMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kTotalVolume:
      return put(seen_, f, m.total_volume, level);
    case Field::kVwap:
      return put(seen_, f, m.vwap, level);
    default:
      return skip(level);
  }
}

bool Decoder::set(ContractInfoMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kLongName:
      return put(seen_, f, m.long_name, level);
    case Field::kIndustry:
      return put(seen_, f, m.industry, level);
    case Field::kCategory:
      return put(seen_, f, m.category, level);
    default:
      return skip(level);
  }
}

bool Decoder::set(SnapshotMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kBids:
      // The whole list is read by this one call, so a second "bids" is refused as a duplicate and
      // not appended.
      return put(seen_, f, m.bids, level);
    case Field::kAsks:
      return put(seen_, f, m.asks, level);
    default:
      return skip(level);
  }
}

bool Decoder::set(DepthStatusMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kMessage:
      return put(seen_, f, m.message, level);
    default:
      return skip(level);
  }
}

bool Decoder::set(LuldMessage& m, Field f, int level) {
  switch (f) {
    case Field::kSymbol:
      return put(seen_, f, m.symbol, level);
    case Field::kLimitUp:
      return put(seen_, f, m.limit_up, level);
    case Field::kLimitDown:
      return put(seen_, f, m.limit_down, level);
    case Field::kIndicator:
      // Goes through the same duplicate check as the others, although run() does not demand it.
      return put(seen_, f, m.indicator, level);
    default:
      return skip(level);
  }
}

// The entries may come in any order, "type" after the fields included. Fields are decoded in
// place as soon as the kind is known; those seen before "type" are remembered by position and
// decoded when it arrives. Which failure is reported when several apply: structural faults and
// a bad "seq" as met; then a missing "seq", a repeated, missing or bad "type", the first bad
// field in entry order, and the first missing field.
bool Decoder::run(L2Envelope& envelope) {
  std::uint64_t n;
  Read how;
  if (!read_container_header(true, n, how)) {
    if (how == Read::kWrongType) return fail_type("struct L2Envelope", Field::kOther);
    return false;
  }

  bool have_seq = false;
  int type_count = 0;
  bool kind_known = false;
  std::string deferred;  // the first type or field failure, reported after the walk

  // Left uninitialised; just the first pending_count entries hold anything. No kind takes more
  // than 7 fields, so the vector is needed only when fields repeat or belong to other kinds.
  std::array<Pending, 16> pending_inline;
  std::vector<Pending> pending_overflow;
  std::size_t pending_count = 0;

  auto fail_value_and_skip = [&](const std::uint8_t* value) {
    // Keeps the first failure and drops later ones.
    if (deferred.empty()) deferred = std::move(error_);
    // A failed read may have stopped in the middle of the value. Going back and skipping it whole
    // brings the walk to the next key, and false from here means that the input itself is
    // malformed.
    p_ = value;
    return skip(1);
  };

  for (std::uint64_t i = 0; i < n; ++i) {
    Field f;
    if (!read_key(f, 1)) return false;
    const std::uint8_t* value = p_;
    if (f == Field::kSeq) {
      // Returned at once and not deferred, unlike a repeated "type".
      if (have_seq) return fail_duplicate(f);
      if (!read(envelope.seq, f, 1)) return false;
      have_seq = true;
    } else if (f == Field::kType) {
      if (++type_count > 1) {
        // The repeated value is not decoded, but it must be well formed for the walk to go on. The
        // duplicate is reported after the loop.
        if (!skip(1)) return false;
        continue;
      }
      std::size_t kind = 0;
      if (!read_kind(kind)) {
        if (!fail_value_and_skip(value)) return false;
        continue;
      }
      kind_known = true;
      // A default-constructed envelope already holds kind 0, so a depth message needs no
      // replacement.
      if (envelope.message.index() != kind) {
        emplace_kind(envelope.message, kind, std::make_index_sequence<kKindCount>{});
      }
      // The noted fields lie before this point in the input, so the position after "type" is kept
      // while p_ goes back to them.
      const std::uint8_t* resume = p_;
      for (std::size_t k = 0; k < pending_count && deferred.empty(); ++k) {
        const Pending& entry = k < pending_inline.size()
                                   ? pending_inline[k]
                                   : pending_overflow[k - pending_inline.size()];
        p_ = entry.value;
        // These values were skipped once already, so their structure is known to be sound. What
        // can still fail is their type, range, text or a repeat.
        if (!set_field(envelope.message, entry.field)) deferred = std::move(error_);
      }
      // Without this the walk would go on after the last noted field and read the entries in
      // between a second time.
      p_ = resume;
    } else if (f == Field::kOther || type_count > 1 || !deferred.empty()) {
      // After a deferred failure the remaining entries are still walked, because a structural
      // fault or a bad "seq" further on is reported in its place.
      if (!skip(1)) return false;
    } else if (kind_known) {
      // A bad value ends the decoding only if it cannot be skipped either. Otherwise its text is
      // deferred and the walk goes on.
      if (!set_field(envelope.message, f) && !fail_value_and_skip(value)) return false;
    } else {
      if (type_count == 0) {
        const Pending entry{f, value};
        if (pending_count < pending_inline.size()) {
          pending_inline[pending_count] = entry;
        } else {
          pending_overflow.push_back(entry);
        }
        ++pending_count;
      }
      // Also checks the structure of the value before it is decoded later.
      if (!skip(1)) return false;
    }
  }

  // The order of these checks decides which error is reported when several apply, so they cannot
  // be swapped freely.
  if (!have_seq) return fail_missing(Field::kSeq);
  if (type_count > 1) return fail_duplicate(Field::kType);
  if (type_count == 0) return fail_missing(Field::kType);
  if (!deferred.empty()) return fail(std::move(deferred));
  // Without a deferred failure and with exactly one "type", the held kind is the one that was
  // sent, so its list is the right one.
  for (Field f : kRequired[envelope.message.index()]) {
    if (!(seen_ & bit(f))) return fail_missing(f);
  }
  return true;
}

// --- the relay's own layout -------------------------------------------------------------------
//
// The relay writes every data message alike: a fixmap, "seq", "type", "symbol", then the kind's
// fields in one fixed order, each in its smallest encoding. Such a message is read by comparing
// each key, header byte included, with the one expected next, and each value with the one
// encoding the relay uses for it. Whatever else a message holds (another order, an unknown or
// repeated key, another encoding, a fault) sends it to the general walk, which accepts
// everything this reader does with the same result and names the fault of the rest; the
// reader only has to refuse, never to explain.
class RelayLayout {
 public:
  explicit RelayLayout(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool read(L2Envelope& envelope) {
    if (p_ == end_ || (*p_ & 0xF0) != 0x80) return false;
    const unsigned entries = *p_++ & 0x0F;
    if (entries < 2 || !key("\xA3seq") || !uint(envelope.seq)) return false;
    if (key("\xA4type")) return read_kind(envelope.message, entries - 2);
    // "type" last: a depth or trade message written by another hand.
    const std::uint8_t* fields = p_;
    if (read(as<DepthMessage>(envelope.message), entries - 1, "\xA5" "depth")) return true;
    p_ = fields;
    return read(envelope.message.emplace<TradeMessage>(), entries - 1, "\xA5" "trade");
  }

 private:
  // The kind named by the "type" value at p_, then its `fields` entries.
  bool read_kind(L2Message& m, unsigned fields) {
    if (p_ == end_ || (*p_ & 0xE0) != 0xA0) return false;
    const std::size_t n = *p_ & 0x1F;
    if (static_cast<std::size_t>(end_ - p_) <= n) return false;
    const std::size_t kind =
        kind_of(std::string_view(reinterpret_cast<const char*>(p_ + 1), n));
    p_ += 1 + n;
    switch (kind) {
      case 0:
        return read(as<DepthMessage>(m), fields);
      case 1:
        return read(m.emplace<TradeMessage>(), fields);
      case 2:
        return read(m.emplace<RtVolumeMessage>(), fields);
      case 3:
        return read(m.emplace<ContractInfoMessage>(), fields);
      case 5:
        return read(m.emplace<DepthStatusMessage>(), fields);
      case 6:
        return read(m.emplace<LuldMessage>(), fields);
      default:
        return false;  // snapshots are mostly rows: the general walk's own business
    }
  }

  // Each reads `n` entries; `type_last`, when not empty, is the "type" value expected in the
  // last of them.
  bool read(DepthMessage& m, unsigned n, std::string_view type_last = {}) {
    const unsigned fields = n - (type_last.empty() ? 0 : 1);
    return (fields == 6 || fields == 7) && key("\xA6symbol") && text(m.symbol) &&
           key("\xA8position") && integer(m.position) && key("\xA9operation") &&
           integer(m.operation) && key("\xA4side") && text(m.side) && key("\xA5price") &&
           f64(m.price) && key("\xA4size") && integer(m.size) &&
           (fields == 6 || (key("\xA8" "exchange") && text(m.exchange))) && type(type_last);
  }
  bool read(TradeMessage& m, unsigned n, std::string_view type_last = {}) {
    const unsigned fields = n - (type_last.empty() ? 0 : 1);
    return (fields == 4 || fields == 5) && key("\xA6symbol") && text(m.symbol) &&
           key("\xA4time") && text(m.time) && key("\xA5price") && f64(m.price) &&
           key("\xA4size") && integer(m.size) &&
           (fields == 4 || (key("\xA8" "exchange") && text(m.exchange))) && type(type_last);
  }
  bool read(RtVolumeMessage& m, unsigned n) {
    return n == 3 && key("\xA6symbol") && text(m.symbol) && key("\xAC" "total_volume") &&
           f64(m.total_volume) && key("\xA4vwap") && f64(m.vwap);
  }
  bool read(ContractInfoMessage& m, unsigned n) {
    return n == 4 && key("\xA6symbol") && text(m.symbol) && key("\xA9long_name") &&
           text(m.long_name) && key("\xA8industry") && text(m.industry) &&
           key("\xA8" "category") && text(m.category);
  }
  bool read(DepthStatusMessage& m, unsigned n) {
    return n == 2 && key("\xA6symbol") && text(m.symbol) && key("\xA7message") &&
           text(m.message);
  }
  bool read(LuldMessage& m, unsigned n) {
    return (n == 3 || n == 4) && key("\xA6symbol") && text(m.symbol) &&
           key("\xA8limit_up") && f64(m.limit_up) && key("\xAAlimit_down") &&
           f64(m.limit_down) && (n == 3 || (key("\xA9indicator") && optional_text(m.indicator)));
  }

  template <class T>
  static T& as(L2Message& m) {
    if (auto* held = std::get_if<T>(&m)) return *held;
    return m.emplace<T>();
  }

  // A key with its fixstr header, as one literal.
  template <std::size_t N>
  bool key(const char (&k)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, k, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool type(std::string_view value) {
    if (value.empty()) return true;
    if (!key("\xA4type") || static_cast<std::size_t>(end_ - p_) < value.size() ||
        std::memcmp(p_, value.data(), value.size()) != 0) {
      return false;
    }
    p_ += value.size();
    return true;
  }

  // A non-negative integer in any unsigned encoding; negative values take the general walk.
  bool uint(std::uint64_t& v) {
    if (p_ == end_) return false;
    const std::uint8_t m = *p_;
    const auto avail = static_cast<std::size_t>(end_ - p_);
    if (m <= 0x7F) {
      v = m;
      p_ += 1;
    } else if (m == 0xCC && avail >= 2) {
      v = p_[1];
      p_ += 2;
    } else if (m == 0xCD && avail >= 3) {
      v = load16(p_ + 1);
      p_ += 3;
    } else if (m == 0xCE && avail >= 5) {
      v = load32(p_ + 1);
      p_ += 5;
    } else if (m == 0xCF && avail >= 9) {
      v = load64(p_ + 1);
      p_ += 9;
    } else {
      return false;
    }
    return true;
  }
  template <class T>
  bool integer(T& out) {
    std::uint64_t v;
    if (!uint(v) || v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  bool f64(double& out) {
    if (static_cast<std::size_t>(end_ - p_) < 9 || *p_ != 0xCB) {
      std::uint64_t v;  // a whole number the relay's encoder wrote as an integer
      if (!uint(v)) return false;
      out = static_cast<double>(v);
      return true;
    }
    const std::uint64_t bits = load64(p_ + 1);
    std::memcpy(&out, &bits, sizeof out);
    p_ += 9;
    return true;
  }
  // A fixstr or str8.
  bool text(std::string& out) {
    if (p_ == end_) return false;
    std::size_t header = 1;
    std::size_t n;
    if ((*p_ & 0xE0) == 0xA0) {
      n = *p_ & 0x1F;
    } else if (*p_ == 0xD9 && end_ - p_ >= 2) {
      n = p_[1];
      header = 2;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < header + n) return false;
    const std::string_view s(reinterpret_cast<const char*>(p_ + header), n);
    if (!valid_utf8(s)) return false;
    out.assign(s);
    p_ += header + n;
    return true;
  }
  bool optional_text(std::optional<std::string>& out) {
    if (p_ != end_ && *p_ == 0xC0) {
      ++p_;
      out.reset();
      return true;
    }
    return text(out.emplace());
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// {"action":"ACTION","KEY":"VALUE"}
std::string action_message(std::string_view action, std::string_view key, std::string_view value) {
  using json_text::append_string;
  using json_text::NonAscii;
  // Ends before the opening quote: append_string() writes the quotes around each text.
  std::string out = R"({"action":)";
  append_string(out, action, NonAscii::Verbatim);
  out += ',';
  append_string(out, key, NonAscii::Verbatim);
  out += ':';
  append_string(out, value, NonAscii::Verbatim);
  out += '}';
  return out;
}

}  // namespace

std::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> bytes) {
  // One named result, decoded in place, so that nothing is moved on the way out.
  std::expected<L2Envelope, DecodeError> result;
  if (RelayLayout(bytes).read(*result)) return result;
  *result = L2Envelope{};
  Decoder decoder(bytes);
  if (!decoder.run(*result)) result = std::unexpected(decoder.take_error());
  return result;
}

std::expected<L2Envelope, DecodeError> decode_envelope(std::string_view bytes) {
  // Looks at the same bytes through another type, without a copy.
  return decode_envelope(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string auth_message(std::optional<std::string_view> api_key) {
  // Without a key an empty one is sent, so the field is present either way.
  return action_message("auth", "api_key", api_key.value_or(""));
}

std::string subscribe_message(std::string_view symbol) {
  return action_message("subscribe", "symbol", symbol);
}

std::string subscribe_luld_message(std::string_view symbol) {
  return action_message("subscribe_luld", "symbol", symbol);
}

std::string pong_message() {
  // A fixed text with nothing to escape, so it does not go through action_message().
  return R"({"action":"pong"})";
}

RelayText classify_relay_text(std::string_view text) {
  // Tested before the search and the parse below, so the work spent on one text has a limit.
  if (text.size() > kMaxClassifiedTextBytes) return RelayText::Unknown;
  // The parser takes a NUL byte for the end of the input and would ignore whatever follows it;
  // JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return RelayText::NotJson;
  try {
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, a syntax error comes back as a discarded value.
    if (json.is_discarded()) return RelayText::NotJson;
    // Valid JSON of another shape, such as [1], is Unknown and not NotJson.
    if (!json.is_object()) return RelayText::Unknown;
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string()) return RelayText::Unknown;
    const auto& name = type->get_ref<const std::string&>();
    // The compare is exact, so "ping" in lower case is Unknown.
    if (name == "Ping") return RelayText::Ping;
    if (name == "Status") return RelayText::Status;
    return RelayText::Unknown;
  } catch (const std::exception&) {
    // Only allocation failures can get here; such a text is as good as unreadable.
    return RelayText::NotJson;
  }
}

}  // namespace ladderline::l2_types
