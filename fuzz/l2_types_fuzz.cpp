// Feeds arbitrary bytes to decode_envelope. Beyond the sanitizers' checks it asserts that bytes
// after an accepted value never change the outcome (sequence number and kind; a field-by-field
// comparison would trip over NaN prices).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ladderline/l2_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ladderline::l2_types::decode_envelope;
  const auto first = decode_envelope(std::span(data, size));
  if (first) {
    std::vector<std::uint8_t> longer(data, data + size);
    longer.insert(longer.end(), {0xC1, 0xDD, 0xFF, 0xFF});
    const auto second = decode_envelope(std::span<const std::uint8_t>(longer));
    if (!second || second->seq != first->seq || second->message.index() != first->message.index()) {
      std::abort();
    }
  }
  return 0;
}
