// Feeds arbitrary control-stream bytes to the reply line reader in pieces whose sizes come
// from the input and checks it against the rule read directly: the bytes before the first
// line feed, refused once more than the limit came before it, then valid UTF-8. The first two
// bytes choose the limit and the piece sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ladderline/quic_framing.hpp"
#include "ladderline/utf8.hpp"
#include "pieces.hpp"

namespace {

using fuzz::check;
using ladderline::quic_framing::ReplyLineReader;
using State = ReplyLineReader::State;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_input(data, size);
  if (!input) return 0;
  const std::size_t max_length = input->limit;
  const auto stream = input->stream;

  ReplyLineReader reader(max_length);
  const std::size_t taken = fuzz::feed_in_pieces(reader, *input, 40);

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
