// decode_envelope against a careful msgpuck decoder (mp_check to validate, then one walk of the
// map into a flat record of every field, keys compared in place, the message built from the
// record with the same field rules), over the same corpora in one run. Compare the
// items_per_second of each pair: Corpus (about 70 % depth, 20 % trade, the rest the other kinds
// and one snapshot of 2 x 50 rows), Depth (depth messages only), DepthTypeLast ("type" after
// the fields) and Snapshot (2 x 50 rows each). The corpora are in the relay's layout, which
// decode_envelope reads by its shortcut ("type" last by trying depth, then trade); snapshots
// take its general walk.
// The machine's speed drifts within a run: pair the figures with
// --benchmark_min_time=0.1 --benchmark_repetitions=11 --benchmark_enable_random_interleaving=true
// and compare medians.
#include "ladderline/l2_types.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "msgpack_builder.hpp"

namespace {

using namespace ladderline::l2_types;
namespace mp = ladderline::testing;

// Builds 2,000 messages from a fixed seed, with seq running on from 1 across all kinds. The mixed
// corpus ends with one extra snapshot, 2,001 messages in all.
std::vector<std::string> make_corpus(bool depth_only, bool type_last) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<int> pos(0, 49);
  std::uniform_int_distribution<int> op(0, 2);
  std::uniform_int_distribution<int> cents(400, 500);
  std::uniform_int_distribution<int> lots(1, 50);
  const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};
  std::vector<std::string> corpus;
  std::uint64_t seq = 1;
  for (int i = 0; i < 2000; ++i) {
    // One draw from 0 to 99 picks the kind: 0–69 depth, 70–89 trade, 90–95 rt_volume, 96–97 luld,
    // 98 depth_status and 99 contract_info. Depth-only corpora take 0 without a draw, so their
    // random sequence differs from the mixed one's.
    const int p = depth_only ? 0 : pct(rng);
    const double price = cents(rng) / 100.0;
    const char* exchange = exchanges[static_cast<std::size_t>(i) % 7];
    mp::Mp m = nullptr;
    if (p < 70) {
      m = mp::relay_depth(seq++, "ABAT", pos(rng), op(rng), i % 2 ? "bid" : "ask", price,
                          lots(rng) * 100, exchange);
    } else if (p < 90) {
      m = mp::relay_trade(seq++, "ABAT", "15:30:01.250", price, lots(rng) * 100, exchange);
    } else if (p < 96) {
      m = mp::relay_rt_volume(seq++, "ABAT", 1250000 + i, price);
    } else if (p < 98) {
      // The nil goes through the decoder's branch that leaves the optional indicator empty.
      m = mp::relay_luld(seq++, "ABAT", 4.68, 3.83, mp::nil());
    } else if (p < 99) {
      m = mp::relay_depth_status(seq++, "ABAT", "Depth feed restored");
    } else {
      m = mp::relay_contract_info(seq++, "ABAT", "American Battery Technology Company",
                                  "Industrial", "Metal-Diversified");
    }
    // The rotation moves the second map entry to the end and shifts the others up: seq, type,
    // symbol, price becomes seq, symbol, price, type. It relies on the builder putting "type"
    // second.
    if (type_last) {
      auto& entries = std::get<mp::Mp::Map>(m.value);
      std::rotate(entries.begin() + 1, entries.begin() + 2, entries.end());
    }
    corpus.push_back(mp::encode(m));
  }
  if (!depth_only) {
    mp::Mp::Array bids, asks;
    // The sides never cross: bids fall from 4.25 to 3.76, asks rise from 4.26 to 4.75, and sizes
    // grow from 100 to 5,000.
    for (int r = 0; r < 50; ++r) {
      bids.push_back(mp::snapshot_row(r, "bid", 4.25 - r / 100.0, 100 * (r + 1), exchanges[r % 7]));
      asks.push_back(mp::snapshot_row(r, "ask", 4.26 + r / 100.0, 100 * (r + 1), exchanges[r % 7]));
    }
    corpus.push_back(mp::encode(mp::relay_snapshot(seq++, "ABAT", bids, asks)));
  }
  return corpus;
}

// Built on the first call and kept for the whole process. Both decoders of a pair therefore read
// the same bytes, and the cost of building falls before the timed loop.
const std::vector<std::string>& corpus() {
  static const auto c = make_corpus(false, false);
  return c;
}
const std::vector<std::string>& depth_corpus() {
  static const auto c = make_corpus(true, false);
  return c;
}
const std::vector<std::string>& depth_type_last_corpus() {
  static const auto c = make_corpus(true, true);
  return c;
}
// Snapshots of 2 x 50 rows, one row in twenty without an exchange (the four-element form).
const std::vector<std::string>& snapshot_corpus() {
  static const auto c = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> lots(1, 50);
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) {
      mp::Mp::Array bids, asks;
      for (int r = 0; r < 50; ++r) {
        const auto size = static_cast<std::int64_t>(lots(rng) * 100);
        const char* exchange = exchanges[(r + i) % 7];
        // The short form appears among the bids alone. Snapshot 0 has it at rows 0, 20 and 40,
        // snapshot 1 at rows 19 and 39.
        if ((r + i) % 20 == 0) {
          bids.push_back(mp::array({r, "bid", 4.25 - r / 100.0, size}));
        } else {
          bids.push_back(mp::snapshot_row(r, "bid", 4.25 - r / 100.0, size, exchange));
        }
        asks.push_back(mp::snapshot_row(r, "ask", 4.26 + r / 100.0, size, exchange));
      }
      out.push_back(mp::encode(mp::relay_snapshot(static_cast<std::uint64_t>(i + 1), "ABAT",
                                                  std::move(bids), std::move(asks))));
    }
    return out;
  }();
  return c;
}

// --- the msgpuck decoder -----------------------------------------------------------------

bool utf8_ok(const char* s, std::uint32_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (std::uint32_t i = 0; i < n;) {
    const unsigned c = u[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t len;
    // The smallest code point that needs this many bytes. It lets the check below refuse overlong
    // forms: C0 80 decodes to 0, which is under 0x80.
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0)
      len = 2, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, min = 0x10000, cp = c & 0x07;
    else
      return false;
    // Must come before the loop, which reads up to u[i + len - 1]. As i < n here, the subtraction
    // cannot wrap, whereas i + len could near the top of the range.
    if (n - i < len) return false;
    for (std::uint32_t k = 1; k < len; ++k) {
      if ((u[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (u[i + k] & 0x3F);
    }
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is accepted. ED A0 80 gives 0xD800, a
    // surrogate, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Every key any kind has. The walk reads each value into its key's slot whatever the kind,
// since "type" may come after the fields.
enum Key : std::uint8_t {
  // The values serve both as indexes into the slots and as bit positions in 32-bit masks, so there
  // can be at most 32 keys. New ones go before kKeyCount. kUnknown is one past the last slot and
  // must not be used as an index.
  kSeq, kType, kSymbol, kPosition, kOperation, kSide, kPrice, kSize, kExchange, kTime,
  kTotalVolume, kVwap, kLongName, kIndustry, kCategory, kBids, kAsks, kMessage, kLimitUp,
  kLimitDown, kIndicator, kKeyCount, kUnknown = kKeyCount
};

// N counts the literal's closing zero, so N - 1 bytes are compared. There is no length check here:
// the caller must know that s holds at least that many bytes.
template <std::size_t N>
bool is(const char* s, const char (&literal)[N]) {
  return std::memcmp(s, literal, N - 1) == 0;
}

// The key's index, compared in place: by length, then by bytes.
Key key_at(const char* s, std::uint32_t n) {
  // Choosing by length first keeps each comparison within the key's n bytes. A new key must go
  // under the case of its own length; under a shorter one the comparison would read past the key's
  // end.
  switch (n) {
    case 3:
      return is(s, "seq") ? kSeq : kUnknown;
    case 4:
      if (is(s, "type")) return kType;
      if (is(s, "side")) return kSide;
      if (is(s, "size")) return kSize;
      if (is(s, "time")) return kTime;
      if (is(s, "vwap")) return kVwap;
      if (is(s, "bids")) return kBids;
      if (is(s, "asks")) return kAsks;
      return kUnknown;
    case 5:
      return is(s, "price") ? kPrice : kUnknown;
    case 6:
      return is(s, "symbol") ? kSymbol : kUnknown;
    case 7:
      return is(s, "message") ? kMessage : kUnknown;
    case 8:
      if (is(s, "position")) return kPosition;
      if (is(s, "exchange")) return kExchange;
      if (is(s, "industry")) return kIndustry;
      if (is(s, "category")) return kCategory;
      if (is(s, "limit_up")) return kLimitUp;
      return kUnknown;
    case 9:
      if (is(s, "operation")) return kOperation;
      if (is(s, "long_name")) return kLongName;
      if (is(s, "indicator")) return kIndicator;
      return kUnknown;
    case 10:
      return is(s, "limit_down") ? kLimitDown : kUnknown;
    case 12:
      return is(s, "total_volume") ? kTotalVolume : kUnknown;
    default:
      return kUnknown;
  }
}

// One value as the wire typed it; what the field needs is checked once the kind is known.
// Slots are left uninitialised: only those of keys the walk met are read.
struct Slot {
  // The type says what may be read: u, i or d for the numbers, n and at for text, at alone for
  // kOther, and nothing for kNil.
  enum Type : std::uint8_t { kUint, kInt, kDouble, kText, kNil, kOther } type;
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::uint32_t n;  // text length
  };
  const char* at;  // text bytes, or where an array or other value starts
};

// Consumes exactly one value whatever its type, leaving the pointer at the next one, which the map
// and row walks count on. The bytes must have passed mp_check, since the mp_decode calls do no
// bounds checks. Text slots point into the message, so they last no longer than its buffer.
void read_slot(const char** p, Slot& v) {
  switch (mp_typeof(**p)) {
    case MP_UINT:
      v.type = Slot::kUint;
      v.u = mp_decode_uint(p);
      return;
    case MP_INT:
      v.type = Slot::kInt;
      v.i = mp_decode_int(p);
      return;
    case MP_DOUBLE:
      v.type = Slot::kDouble;
      v.d = mp_decode_double(p);
      return;
    case MP_FLOAT:
      v.type = Slot::kDouble;
      v.d = mp_decode_float(p);
      return;
    case MP_STR:
    // Binary values count as text too; whether the bytes are UTF-8 is checked in text_of, when a
    // field asks for them.
    case MP_BIN:
      v.type = Slot::kText;
      v.at = mp_decode_strbin(p, &v.n);
      return;
    case MP_NIL:
      v.type = Slot::kNil;
      mp_decode_nil(p);
      return;
    // Arrays land here along with maps, booleans and the rest. The start is kept and the whole
    // value skipped, so rows are decoded later, and only if the kind turns out to be a snapshot.
    default:
      v.type = Slot::kOther;
      v.at = *p;
      mp_next(p);
      return;
  }
}

// Validates before copying and leaves out alone on failure. Text in a field that the kind does not
// read is never checked.
bool text_of(const Slot& v, std::string& out) {
  if (v.type != Slot::kText || !utf8_ok(v.at, v.n)) return false;
  out.assign(v.at, v.n);
  return true;
}

// Takes either wire form of an integer if it fits T. For a 32-bit signed T, 2147483647 is stored
// and 2147483648 refused. A floating-point value is refused even when whole, such as 100.0.
template <class T>
bool int_of(const Slot& v, T& out) {
  if (v.type == Slot::kUint) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v.u);
    return true;
  }
  if (v.type != Slot::kInt || v.i < std::numeric_limits<T>::min() ||
      v.i > std::numeric_limits<T>::max()) {
    return false;
  }
  out = static_cast<T>(v.i);
  return true;
}

// Integers are accepted as well, so a price sent as 4 reads as 4.0. Those beyond 2^53 may be
// rounded. Text and nil are refused.
bool double_of(const Slot& v, double& out) {
  switch (v.type) {
    case Slot::kDouble:
      out = v.d;
      return true;
    case Slot::kUint:
      out = static_cast<double>(v.u);
      return true;
    case Slot::kInt:
      out = static_cast<double>(v.i);
      return true;
    default:
      return false;
  }
}

// A snapshot row, its values read as slots under the same rules as a message's fields. The
// map form is left out: the relay sends arrays.
bool entry_of(const char** p, SnapshotEntry& e) {
  if (mp_typeof(**p) != MP_ARRAY) return false;
  const std::uint32_t n = mp_decode_array(p);
  // Keeps the loop below within v, and guarantees the four slots that are read unconditionally.
  if (n < 4 || n > 5) return false;
  Slot v[5];
  for (std::uint32_t i = 0; i < n; ++i) read_slot(p, v[i]);
  // v[4] was filled only when n is 5, so n == 4 has to be tested first. A four-element row leaves
  // the exchange as it was.
  return int_of(v[0], e.position) && text_of(v[1], e.side) && double_of(v[2], e.price) &&
         int_of(v[3], e.size) && (n == 4 || text_of(v[4], e.exchange));
}

// Walks the rows from the start that read_slot saved, with a cursor of its own. kOther also covers
// maps and booleans, hence the second type check. One bad row fails the whole list, and the rows
// already filled go with the discarded message.
bool entries_of(const Slot& v, std::vector<SnapshotEntry>& out) {
  if (v.type != Slot::kOther) return false;
  const char* p = v.at;
  if (mp_typeof(*p) != MP_ARRAY) return false;
  // mp_check has walked each element, and an element takes at least one byte, so this count cannot
  // exceed the message's length.
  out.resize(mp_decode_array(&p));
  for (auto& e : out) {
    if (!entry_of(&p, e)) return false;
  }
  return true;
}

// Sets one bit per key: bits({kSeq, kType, kSymbol}) is 1 + 2 + 4 = 7.
constexpr std::uint32_t bits(std::initializer_list<Key> keys) {
  std::uint32_t b = 0;
  for (const Key k : keys) b |= 1u << k;
  return b;
}

// The keys each kind reads, "seq" and "type" included: a duplicate of any of them is refused.
constexpr std::uint32_t kKindKeys[] = {
    bits({kSeq, kType, kSymbol, kPosition, kOperation, kSide, kPrice, kSize, kExchange}),
    bits({kSeq, kType, kSymbol, kTime, kPrice, kSize, kExchange}),
    bits({kSeq, kType, kSymbol, kTotalVolume, kVwap}),
    bits({kSeq, kType, kSymbol, kLongName, kIndustry, kCategory}),
    bits({kSeq, kType, kSymbol, kBids, kAsks}),
    bits({kSeq, kType, kSymbol, kMessage}),
    bits({kSeq, kType, kSymbol, kLimitUp, kLimitDown, kIndicator}),
};

// Accepts the kind as a number from 0 to 6 or as its name, so 1 and "trade" give the same result.
// The index must keep the same order in kNames, kKindKeys and the switch in msgpuck_decode.
std::optional<std::size_t> kind_of(const Slot& v) {
  if (v.type == Slot::kUint) return v.u < 7 ? std::optional<std::size_t>(v.u) : std::nullopt;
  if (v.type != Slot::kText) return std::nullopt;
  constexpr std::string_view kNames[] = {
      "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
  for (std::size_t k = 0; k < 7; ++k) {
    if (std::string_view(v.at, v.n) == kNames[k]) return k;
  }
  return std::nullopt;
}

// mp_check over the message, then one walk of the map into the slots; the message is built
// from them at the end, and only its strings are copied.
std::optional<L2Envelope> msgpuck_decode(const std::string& bytes) {
  const char* p = bytes.data();
  {
    // mp_check advances the pointer it is given, so it gets a copy and p stays at the start. An
    // empty or truncated message is refused here, before any unchecked decoding.
    const char* check = p;
    if (mp_check(&check, p + bytes.size()) != 0) return std::nullopt;
  }
  if (mp_typeof(*p) != MP_MAP) return std::nullopt;
  const std::uint32_t n = mp_decode_map(&p);
  Slot slots[kKeyCount];
  // These masks record which slots hold a value and which keys came more than once. Duplicates
  // cannot be judged during the walk, because the kind may not be known yet.
  std::uint32_t seen = 0;
  std::uint32_t repeated = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    Key key = kUnknown;
    if (mp_typeof(*p) == MP_STR || mp_typeof(*p) == MP_BIN) {
      std::uint32_t len;
      const char* k = mp_decode_strbin(&p, &len);
      key = key_at(k, len);
    } else {
      // A key that is not text is skipped and handled as unknown, not refused.
      mp_next(&p);
    }
    if (key == kUnknown) {
      // The value has to be skipped too, or the walk would take it for the next key.
      mp_next(&p);
      continue;
    }
    // Must run before seen is updated, or each key would count as its own duplicate. A trade with
    // "price" twice is refused later; one with "position" twice passes, since trades do not read
    // that key.
    repeated |= seen & (1u << key);
    seen |= 1u << key;
    read_slot(&p, slots[key]);
  }
  // Both slots are read just below, and without this check an absent key would leave its slot
  // uninitialised.
  const std::uint32_t kind_key_bits = bits({kSeq, kType});
  if ((seen & kind_key_bits) != kind_key_bits) return std::nullopt;
  const auto kind = kind_of(slots[kType]);
  // kind is tested first because the mask lookup dereferences it. A seq must have an unsigned wire
  // form, so a negative or floating-point one is refused.
  if (!kind || slots[kSeq].type != Slot::kUint || (repeated & kKindKeys[*kind]) != 0) {
    return std::nullopt;
  }
  // Each accessor fails for a key the message did not have.
  const auto has = [&](Key k) { return (seen & (1u << k)) != 0; };
  // has comes first so that the slot of an absent key is never read.
  const auto text = [&](Key k, std::string& out) { return has(k) && text_of(slots[k], out); };
  const auto number = [&](Key k, double& out) { return has(k) && double_of(slots[k], out); };
  const auto integer = [&](Key k, auto& out) { return has(k) && int_of(slots[k], out); };
  const auto entries = [&](Key k, std::vector<SnapshotEntry>& out) {
    return has(k) && entries_of(slots[k], out);
  };
  L2Envelope env{slots[kSeq].u, {}};
  bool ok = false;
  // The case numbers are the indexes from kind_of.
  switch (*kind) {
    case 0: {
      auto& m = env.message.emplace<DepthMessage>();
      // The chain stops at the first field that is missing or does not fit. The exchange may be
      // absent, but if present it must be text: a nil there refuses the message.
      ok = text(kSymbol, m.symbol) && integer(kPosition, m.position) &&
           integer(kOperation, m.operation) && text(kSide, m.side) && number(kPrice, m.price) &&
           integer(kSize, m.size) && (!has(kExchange) || text(kExchange, m.exchange));
      break;
    }
    case 1: {
      auto& m = env.message.emplace<TradeMessage>();
      ok = text(kSymbol, m.symbol) && text(kTime, m.time) && number(kPrice, m.price) &&
           integer(kSize, m.size) && (!has(kExchange) || text(kExchange, m.exchange));
      break;
    }
    case 2: {
      auto& m = env.message.emplace<RtVolumeMessage>();
      ok = text(kSymbol, m.symbol) && number(kTotalVolume, m.total_volume) &&
           number(kVwap, m.vwap);
      break;
    }
    case 3: {
      auto& m = env.message.emplace<ContractInfoMessage>();
      ok = text(kSymbol, m.symbol) && text(kLongName, m.long_name) &&
           text(kIndustry, m.industry) && text(kCategory, m.category);
      break;
    }
    case 4: {
      auto& m = env.message.emplace<SnapshotMessage>();
      ok = text(kSymbol, m.symbol) && entries(kBids, m.bids) && entries(kAsks, m.asks);
      break;
    }
    case 5: {
      auto& m = env.message.emplace<DepthStatusMessage>();
      ok = text(kSymbol, m.symbol) && text(kMessage, m.message);
      break;
    }
    // Kind 6, the one index left, since kind_of returns nothing above it.
    default: {
      auto& m = env.message.emplace<LuldMessage>();
      ok = text(kSymbol, m.symbol) && number(kLimitUp, m.limit_up) &&
           number(kLimitDown, m.limit_down);
      // An absent or nil indicator leaves the optional empty. Anything else must be text, read
      // into the string that emplace creates.
      if (ok && has(kIndicator) && slots[kIndicator].type != Slot::kNil) {
        ok = text(kIndicator, m.indicator.emplace());
      }
      break;
    }
  }
  if (!ok) return std::nullopt;
  return env;
}

// --- benchmarks --------------------------------------------------------------------------

void run_ours(benchmark::State& state, const std::vector<std::string>& msgs) {
  // Untimed check that the whole corpus decodes; otherwise the figure would include quick
  // refusals. After SkipWithError the timed loop runs no iterations.
  for (const auto& m : msgs) {
    if (!decode_envelope(m)) state.SkipWithError("decode_envelope rejected the corpus");
  }
  for (auto _ : state) {
    for (const auto& m : msgs) {
      // The result is destroyed within the loop, so freeing its strings and rows is part of the
      // measured cost, in both runners alike.
      auto env = decode_envelope(m);
      benchmark::DoNotOptimize(env);
    }
  }
  // One iteration decodes the whole corpus, so items are messages: 10 iterations over the mixed
  // corpus count 20,010. A snapshot counts as one item however many rows it has.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
}

void run_msgpuck(benchmark::State& state, const std::vector<std::string>& msgs) {
  // Before timing, both decoders must accept each message and produce equal envelopes, so that the
  // pair is compared on the same work. The emptiness tests come first because the comparison
  // dereferences both results.
  for (const auto& m : msgs) {
    const auto theirs = msgpuck_decode(m);
    const auto ours = decode_envelope(m);
    if (!theirs || !ours || !(*theirs == *ours)) state.SkipWithError("the decoders disagree");
  }
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto env = msgpuck_decode(m);
      benchmark::DoNotOptimize(env);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
}

// The corpus is built while the argument is evaluated, before the runner starts its timed loop.
// The wrappers below work the same way, each pair sharing one corpus.
void BM_Corpus_DecodeEnvelope(benchmark::State& s) {
  run_ours(s, corpus());
}
void BM_Corpus_Msgpuck(benchmark::State& s) {
  run_msgpuck(s, corpus());
}
void BM_Depth_DecodeEnvelope(benchmark::State& s) {
  run_ours(s, depth_corpus());
}
void BM_Depth_Msgpuck(benchmark::State& s) {
  run_msgpuck(s, depth_corpus());
}
void BM_DepthTypeLast_DecodeEnvelope(benchmark::State& s) {
  run_ours(s, depth_type_last_corpus());
}
void BM_DepthTypeLast_Msgpuck(benchmark::State& s) {
  run_msgpuck(s, depth_type_last_corpus());
}

void BM_Snapshot_DecodeEnvelope(benchmark::State& s) {
  run_ours(s, snapshot_corpus());
}
void BM_Snapshot_Msgpuck(benchmark::State& s) {
  run_msgpuck(s, snapshot_corpus());
}

// The two halves of each pair are registered side by side, so without random interleaving they run
// one after the other.
BENCHMARK(BM_Corpus_DecodeEnvelope);
BENCHMARK(BM_Corpus_Msgpuck);
BENCHMARK(BM_Depth_DecodeEnvelope);
BENCHMARK(BM_Depth_Msgpuck);
BENCHMARK(BM_DepthTypeLast_DecodeEnvelope);
BENCHMARK(BM_DepthTypeLast_Msgpuck);
BENCHMARK(BM_Snapshot_DecodeEnvelope);
BENCHMARK(BM_Snapshot_Msgpuck);

}  // namespace
