// Feeds arbitrary server bytes to the frame parser twice, once whole and once in pieces whose
// sizes come from the input, and requires both runs to agree on every message and on the
// error. The first two bytes choose the message size limit and the piece sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ladderline/ws_frame.hpp"

namespace {

using ladderline::ws_frame::MessageKind;
using ladderline::ws_frame::Parser;

struct Outcome {
  std::vector<std::pair<MessageKind, std::string>> messages;
  std::optional<std::uint16_t> error_code;
};

Outcome run(std::string_view input, std::size_t max_size, std::uint8_t piece_seed) {
  Parser parser(max_size);
  Outcome outcome;
  std::size_t at = 0;
  std::uint32_t state = piece_seed | 1u;
  while (at < input.size()) {
    std::size_t step = input.size();
    if (piece_seed != 0) {
      state = state * 1103515245u + 12345u;
      step = 1 + (state >> 16) % 17;
    }
    std::string_view piece = input.substr(at, step);
    at += piece.size();
    while (true) {
      auto result = parser.parse(piece);
      if (!result) {
        outcome.error_code = result.error().close_code;
        return outcome;
      }
      if (result->consumed > piece.size()) std::abort();
      piece.remove_prefix(result->consumed);
      if (!result->message) {
        if (!piece.empty()) std::abort();
        break;
      }
      const auto& m = *result->message;
      if (m.kind == MessageKind::Close && m.close_code &&
          m.close_reason.size() + 2 != m.payload.size()) {
        std::abort();
      }
      outcome.messages.emplace_back(m.kind, std::string(m.payload));
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_size = std::size_t{1} << (data[0] % 20);
  const std::uint8_t piece_seed = data[1] == 0 ? 1 : data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome whole = run(input, max_size, 0);
  const Outcome pieces = run(input, max_size, piece_seed);
  if (whole.error_code != pieces.error_code) std::abort();
  if (whole.messages != pieces.messages) std::abort();
  for (const auto& [kind, payload] : whole.messages) {
    if (kind != MessageKind::Close && kind != MessageKind::Ping && kind != MessageKind::Pong &&
        payload.size() > max_size) {
      std::abort();
    }
  }
  return 0;
}
