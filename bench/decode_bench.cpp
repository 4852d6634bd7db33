// decode_envelope against the usual msgpuck way (mp_check to validate, then mp_decode_* into the
// same structs with the same field rules), over the same corpora in one run. Compare the
// items_per_second of each pair: Corpus (about 70 % depth, 20 % trade, the rest the other kinds
// and one snapshot of 2 x 50 rows), Depth (depth messages only) and DepthTypeLast ("type" after
// the fields, which the one-pass decoder has to come back for).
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
      m = mp::relay_luld(seq++, "ABAT", 4.68, 3.83, mp::nil());
    } else if (p < 99) {
      m = mp::relay_depth_status(seq++, "ABAT", "Depth feed restored");
    } else {
      m = mp::relay_contract_info(seq++, "ABAT", "American Battery Technology Company",
                                  "Industrial", "Metal-Diversified");
    }
    if (type_last) {
      auto& entries = std::get<mp::Mp::Map>(m.value);
      std::rotate(entries.begin() + 1, entries.begin() + 2, entries.end());
    }
    corpus.push_back(mp::encode(m));
  }
  if (!depth_only) {
    mp::Mp::Array bids, asks;
    for (int r = 0; r < 50; ++r) {
      bids.push_back(mp::snapshot_row(r, "bid", 4.25 - r / 100.0, 100 * (r + 1), exchanges[r % 7]));
      asks.push_back(mp::snapshot_row(r, "ask", 4.26 + r / 100.0, 100 * (r + 1), exchanges[r % 7]));
    }
    corpus.push_back(mp::encode(mp::relay_snapshot(seq++, "ABAT", bids, asks)));
  }
  return corpus;
}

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

// --- the msgpuck way ---------------------------------------------------------------------

bool utf8_ok(const char* s, std::uint32_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (std::uint32_t i = 0; i < n;) {
    const unsigned c = u[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t len;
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
    if (n - i < len) return false;
    for (std::uint32_t k = 1; k < len; ++k) {
      if ((u[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (u[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool get_text(const char** p, std::string& out) {
  const auto t = mp_typeof(**p);
  if (t != MP_STR && t != MP_BIN) return false;
  std::uint32_t n;
  const char* s = mp_decode_strbin(p, &n);
  if (!utf8_ok(s, n)) return false;
  out.assign(s, n);
  return true;
}

bool get_int(const char** p, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  switch (mp_typeof(**p)) {
    case MP_UINT: {
      const std::uint64_t v = mp_decode_uint(p);
      if (v > static_cast<std::uint64_t>(hi)) return false;
      out = static_cast<std::int64_t>(v);
      return true;
    }
    case MP_INT:
      out = mp_decode_int(p);
      return out >= lo && out <= hi;
    default:
      return false;
  }
}

template <class T>
bool get_int(const char** p, T& out) {
  std::int64_t v;
  if (!get_int(p, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

bool get_double(const char** p, double& out) {
  switch (mp_typeof(**p)) {
    case MP_DOUBLE:
      out = mp_decode_double(p);
      return true;
    case MP_FLOAT:
      out = mp_decode_float(p);
      return true;
    case MP_UINT:
      out = static_cast<double>(mp_decode_uint(p));
      return true;
    case MP_INT:
      out = static_cast<double>(mp_decode_int(p));
      return true;
    default:
      return false;
  }
}

bool get_entry(const char** p, SnapshotEntry& e) {
  if (mp_typeof(**p) != MP_ARRAY) return false;  // the map form is left out: the relay sends arrays
  const std::uint32_t n = mp_decode_array(p);
  if (n < 4 || n > 5) return false;
  return get_int(p, e.position) && get_text(p, e.side) && get_double(p, e.price) &&
         get_int(p, e.size) && (n == 4 || get_text(p, e.exchange));
}

bool get_entries(const char** p, std::vector<SnapshotEntry>& out) {
  if (mp_typeof(**p) != MP_ARRAY) return false;
  const std::uint32_t n = mp_decode_array(p);
  out.resize(n);
  for (auto& e : out) {
    if (!get_entry(p, e)) return false;
  }
  return true;
}

std::string_view key_of(const char** p) {
  const auto t = mp_typeof(**p);
  if (t != MP_STR && t != MP_BIN) {
    mp_next(p);
    return {};
  }
  std::uint32_t n;
  const char* s = mp_decode_strbin(p, &n);
  return {s, n};
}

// Sets the field named `key` of the message; false on a bad value or a duplicate.
struct FieldSetter {
  const char** p;
  std::string_view key;
  std::uint32_t& seen;

  bool once(int bit) {
    if (seen & (1u << bit)) return false;
    seen |= 1u << bit;
    return true;
  }
  bool operator()(DepthMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "position") return once(1) && get_int(p, m.position);
    if (key == "operation") return once(2) && get_int(p, m.operation);
    if (key == "side") return once(3) && get_text(p, m.side);
    if (key == "price") return once(4) && get_double(p, m.price);
    if (key == "size") return once(5) && get_int(p, m.size);
    if (key == "exchange") return once(6) && get_text(p, m.exchange);
    mp_next(p);
    return true;
  }
  bool operator()(TradeMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "time") return once(1) && get_text(p, m.time);
    if (key == "price") return once(2) && get_double(p, m.price);
    if (key == "size") return once(3) && get_int(p, m.size);
    if (key == "exchange") return once(4) && get_text(p, m.exchange);
    mp_next(p);
    return true;
  }
  bool operator()(RtVolumeMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "total_volume") return once(1) && get_double(p, m.total_volume);
    if (key == "vwap") return once(2) && get_double(p, m.vwap);
    mp_next(p);
    return true;
  }
  bool operator()(ContractInfoMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "long_name") return once(1) && get_text(p, m.long_name);
    if (key == "industry") return once(2) && get_text(p, m.industry);
    if (key == "category") return once(3) && get_text(p, m.category);
    mp_next(p);
    return true;
  }
  bool operator()(SnapshotMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "bids") return once(1) && get_entries(p, m.bids);
    if (key == "asks") return once(2) && get_entries(p, m.asks);
    mp_next(p);
    return true;
  }
  bool operator()(DepthStatusMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "message") return once(1) && get_text(p, m.message);
    mp_next(p);
    return true;
  }
  bool operator()(LuldMessage& m) {
    if (key == "symbol") return once(0) && get_text(p, m.symbol);
    if (key == "limit_up") return once(1) && get_double(p, m.limit_up);
    if (key == "limit_down") return once(2) && get_double(p, m.limit_down);
    if (key == "indicator") {
      if (!once(3)) return false;
      if (mp_typeof(**p) == MP_NIL) {
        mp_decode_nil(p);
        m.indicator.reset();
        return true;
      }
      return get_text(p, m.indicator.emplace());
    }
    mp_next(p);
    return true;
  }
};

constexpr std::uint32_t kRequiredBits[] = {0b111111, 0b1111, 0b111, 0b1111, 0b111, 0b11, 0b111};

// Validate, then two walks: the first finds "seq" and "type" (keys come in any order), the
// second fills the fields.
std::optional<L2Envelope> msgpuck_decode(const std::string& bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  {
    const char* check = p;
    if (mp_check(&check, end) != 0) return std::nullopt;
  }
  if (mp_typeof(*p) != MP_MAP) return std::nullopt;
  const std::uint32_t n = mp_decode_map(&p);
  const char* const entries = p;
  std::optional<std::uint64_t> seq;
  std::optional<std::size_t> kind;
  int types = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string_view key = key_of(&p);
    if (key == "seq") {
      if (seq || mp_typeof(*p) != MP_UINT) return std::nullopt;
      seq = mp_decode_uint(&p);
    } else if (key == "type") {
      if (++types > 1) return std::nullopt;
      constexpr std::string_view kNames[] = {
          "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
      if (mp_typeof(*p) == MP_UINT) {
        const std::uint64_t k = mp_decode_uint(&p);
        if (k >= 7) return std::nullopt;
        kind = k;
      } else if (mp_typeof(*p) == MP_STR || mp_typeof(*p) == MP_BIN) {
        std::uint32_t len;
        const char* s = mp_decode_strbin(&p, &len);
        for (std::size_t k = 0; k < 7; ++k) {
          if (std::string_view(s, len) == kNames[k]) kind = k;
        }
        if (!kind) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } else {
      mp_next(&p);
    }
  }
  if (!seq || !kind) return std::nullopt;
  L2Envelope env{*seq, {}};
  switch (*kind) {
    case 0:
      env.message.emplace<0>();
      break;
    case 1:
      env.message.emplace<1>();
      break;
    case 2:
      env.message.emplace<2>();
      break;
    case 3:
      env.message.emplace<3>();
      break;
    case 4:
      env.message.emplace<4>();
      break;
    case 5:
      env.message.emplace<5>();
      break;
    default:
      env.message.emplace<6>();
      break;
  }
  std::uint32_t seen = 0;
  p = entries;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string_view key = key_of(&p);
    if (key == "seq" || key == "type") {
      mp_next(&p);
      continue;
    }
    if (!std::visit(FieldSetter{&p, key, seen}, env.message)) return std::nullopt;
  }
  const std::uint32_t required = kRequiredBits[*kind];
  if ((seen & required) != required) return std::nullopt;
  return env;
}

// --- benchmarks --------------------------------------------------------------------------

void run_ours(benchmark::State& state, const std::vector<std::string>& msgs) {
  for (const auto& m : msgs) {
    if (!decode_envelope(m)) state.SkipWithError("decode_envelope rejected the corpus");
  }
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto env = decode_envelope(m);
      benchmark::DoNotOptimize(env);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
}

void run_msgpuck(benchmark::State& state, const std::vector<std::string>& msgs) {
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

BENCHMARK(BM_Corpus_DecodeEnvelope);
BENCHMARK(BM_Corpus_Msgpuck);
BENCHMARK(BM_Depth_DecodeEnvelope);
BENCHMARK(BM_Depth_Msgpuck);
BENCHMARK(BM_DepthTypeLast_DecodeEnvelope);
BENCHMARK(BM_DepthTypeLast_Msgpuck);

}  // namespace
