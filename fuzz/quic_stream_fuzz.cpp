// Feeds arbitrary stream bytes to the stream message reader in pieces whose sizes come from
// the input and checks it against the format read directly: a big-endian u32 length, then
// that many bytes, nothing taken past them. The first two bytes choose the length limit and
// the piece sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ladderline/quic_framing.hpp"

namespace {

using ladderline::quic_framing::StreamMessageReader;
using State = StreamMessageReader::State;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t max_length = std::uint32_t{data[0]} * 64;
  std::uint32_t seed = data[1] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  StreamMessageReader reader(max_length);
  std::size_t taken = 0;
  std::size_t offered = 0;
  while (offered < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    offered = std::min(stream.size(), offered + 1 + (seed >> 16) % 300);
    const auto n = reader.feed(stream.substr(taken, offered - taken));
    check(n <= offered - taken);
    taken += n;
  }

  if (stream.size() < 4) {
    check(reader.state() == State::Length && taken == stream.size());
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
  const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  check(reader.length() == length);
  if (length > max_length) {
    check(reader.state() == State::TooLarge && taken == 4 && reader.wanted() == 0);
  } else if (stream.size() - 4 >= length) {
    check(reader.state() == State::Complete && taken == 4 + std::size_t{length});
    check(reader.payload() == stream.substr(4, length));
  } else {
    check(reader.state() == State::Payload && taken == stream.size());
    check(reader.wanted() == 4 + std::size_t{length} - stream.size());
  }
  return 0;
}
