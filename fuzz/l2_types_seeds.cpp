// Writes one seed file per message into the directory given as the only argument: every kind
// in the relay's shape, plus the odd encodings the decoder must accept.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "msgpack_builder.hpp"

// Builds message values in memory, encodes each as MessagePack and writes it to its own numbered
// file, so the fuzzer starts from well-formed input rather than having to discover the format.
int main(int argc, char** argv) {
  using namespace ladderline::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // The last two entries are built by hand to vary the encoding: keys in another order, a key sent
  // as bin, a 32-bit float, an unknown key holding nested values, and integers wider than needed.
  // For example, 0xcf with eight bytes spells 6 as a uint64, and 0xd3 0x80 with seven zero bytes
  // is the lowest int64.
  const std::vector<Mp> seeds = {
      relay_depth(1, "ABAT", 3, 1, "bid", 4.25, 300, "NSDQ"),
      relay_trade(2, "ABAT", "15:30:01.250", 4.26, 100, "ARCA"),
      relay_rt_volume(3, "ABAT", 1250000, 4.2517),
      relay_contract_info(4, "ABAT", "American Battery Technology", "Industrial", "Metals"),
      relay_snapshot(5, "ABAT",
                     {snapshot_row(0, "bid", 4.25, 300, "NSDQ"), array({1, "bid", 4.24, 200})},
                     {map({{"position", 0}, {"side", "ask"}, {"price", 4.27}, {"size", 100}})}),
      relay_depth_status(6, "ABAT", "Depth feed restored"),
      relay_luld(7, "ABAT", 4.68, 3.83, nil()),
      relay_luld(8, "ABAT", 4.68, 3.83, "LULD"),
      map({{"symbol", "ABAT"},
           {"total_volume", 1},
           {"vwap", f32(1.5f)},
           {bin("seq"), 9},
           {"type", 2},
           {"x", array({map({{1, bin("\x01")}}), nil(), true, raw({0xd4, 1, 2})})}}),
      map({{"seq", 10},
           {"type", raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 6})},
           {"symbol", "A"},
           {"limit_up", -1},
           {"limit_down", raw({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})}}),
  };
  int n = 0;
  for (const Mp& seed : seeds) {
    // Names follow list order from 0, one behind the sequence numbers: seed-0 holds sequence 1 and
    // seed-9 holds 10. The directory must already exist, since opening a stream creates only the
    // file.
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n++);
    // Binary mode keeps bytes equal to a line feed from being translated on platforms that do so.
    // The temporary stream closes at the end of the statement, flushing each seed before the next.
    std::ofstream(path, std::ios::binary) << encode(seed);
  }
  return 0;
}
