// What the stream reader fuzzers share: the input's layout (a limit byte, a piece-size byte,
// then the stream) and the feeding of the stream to a reader in pieces of varying size, as a
// network delivers it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace fuzz {

// A broken rule is a finding: abort, so that libFuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) std::abort();
}

struct PiecedInput {
  std::uint8_t limit;       // chooses the reader's size limit
  std::uint8_t piece_seed;  // chooses the piece sizes
  std::string_view stream;
};

inline std::optional<PiecedInput> split_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  return PiecedInput{data[0], data[1],
                     std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2)};
}

// Offers `reader.feed` what it has not taken of the stream so far, the stream growing by 1 to
// `max_piece` bytes each time, until all of it has arrived; the reader may never take more
// than it was offered. Returns how many bytes it took.
template <typename Reader>
std::size_t feed_in_pieces(Reader& reader, const PiecedInput& input, std::size_t max_piece) {
  const auto stream = input.stream;
  std::uint32_t seed = input.piece_seed | 1u;
  std::size_t taken = 0;
  std::size_t offered = 0;
  while (offered < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    offered = std::min(stream.size(), offered + 1 + (seed >> 16) % max_piece);
    const auto n = reader.feed(stream.substr(taken, offered - taken));
    check(n <= offered - taken);
    taken += n;
  }
  return taken;
}

}  // namespace fuzz
