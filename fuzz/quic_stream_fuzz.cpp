// Feeds arbitrary stream bytes to the stream message reader in pieces whose sizes come from
// the input and checks it against the format read directly: a big-endian u32 length, then
// that many bytes, nothing taken past them. The first two bytes choose the length limit and
// the piece sizes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ladderline/quic_framing.hpp"
#include "pieces.hpp"

namespace {

using fuzz::check;
using ladderline::quic_framing::StreamMessageReader;
using State = StreamMessageReader::State;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_input(data, size);
  if (!input) return 0;
  const std::uint32_t max_length = std::uint32_t{input->limit} * 64;
  const auto stream = input->stream;

  StreamMessageReader reader(max_length);
  const std::size_t taken = fuzz::feed_in_pieces(reader, *input, 300);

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
