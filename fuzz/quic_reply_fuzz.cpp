// Feeds arbitrary control-stream bytes to the reply line reader in pieces whose sizes come
// from the input and checks it against the rule read directly: the bytes before the first
// line feed, refused once more than the limit came before it, then valid UTF-8. The first two
// bytes choose the limit and the piece sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ladderline/quic_framing.hpp"
#include "ladderline/utf8.hpp"

namespace {

using ladderline::quic_framing::ReplyLineReader;
using State = ReplyLineReader::State;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_length = data[0];
  std::uint32_t seed = data[1] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  ReplyLineReader reader(max_length);
  std::size_t taken = 0;
  std::size_t offered = 0;
  while (offered < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    offered = std::min(stream.size(), offered + 1 + (seed >> 16) % 40);
    const auto n = reader.feed(stream.substr(taken, offered - taken));
    check(n <= offered - taken);
    taken += n;
  }

  const auto feed = stream.find('\n');
  const auto before = feed == std::string_view::npos ? stream.size() : feed;
  if (before > max_length) {
    check(reader.state() == State::TooLarge && taken == max_length + 1);
    check(!reader.result() && reader.result().error() == "Response too large");
  } else if (feed == std::string_view::npos) {
    check(reader.state() == State::Reading && taken == stream.size());
  } else {
    check(reader.state() == State::Complete && taken == feed + 1);
    const auto line = stream.substr(0, feed);
    const auto result = reader.result();
    check(result.has_value() == ladderline::utf8::is_valid(line));
    if (result) check(*result == line);
  }
  return 0;
}
