// Scripted mode: a connection plays a fixed list of steps, read from a file of JSON lines.
//
// A line whose first key is an action name is that action; any other JSON object is a data
// message (see json_msgpack.hpp), sent in a binary frame with "seq" first unless it has its own.
// Blank lines and lines starting with '#' are skipped.
//   {"sleep_ms": 200}
//   {"hex": "c1"}                     binary frame with these bytes
//   {"raw": "8203010203"}             bytes written to the connection below any framing
//   {"text": "{\"type\":\"Ping\"}"}   text frame
//   {"ping": "payload"}               ping frame with that payload
//   {"close": 1000, "reason": "bye"}  close frame ("close": null: without status code)
//   {"drop": true}                    the TCP connection ends without a close frame
//   {"expect": "exact text", "timeout_ms": 5000}
//   {"expect": {"action": "subscribe"}, "timeout_ms": 5000}
// `expect` waits for the client's next text frame: a string must equal it, an object must be
// contained in it (each key present with an equal value). A failed expect ends the connection
// with close code 4000 and an ERROR log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "link.hpp"

namespace ladderline::relay_sim {

namespace step {
struct Data {
  std::string payload;  // MessagePack, seq included
};
struct SleepMs {
  std::chrono::milliseconds duration;
};
struct Binary {
  std::string bytes;
};
struct Raw {
  std::string bytes;
};
struct Text {
  std::string text;
};
struct Ping {
  std::string payload;
};
struct Close {
  std::optional<std::uint16_t> code;
  std::string reason;
};
struct Drop {};
struct Expect {
  nlohmann::ordered_json want;  // string: exact text; object: keys the text must contain
  std::chrono::milliseconds timeout;
};
}  // namespace step

struct ScriptStep {
  int line = 0;
  std::variant<step::Data, step::SleepMs, step::Binary, step::Raw, step::Text, step::Ping,
               step::Close, step::Drop, step::Expect>
      action;
};

using Script = std::vector<ScriptStep>;

// Parses a whole script; an error names the line ("line 3: ...").
[[nodiscard]] std::expected<Script, std::string> parse_script(std::string_view text);
[[nodiscard]] std::expected<Script, std::string> load_script(const std::string& path);

// Whether client text `got` satisfies an expect's `want`.
[[nodiscard]] bool expect_matches(const nlohmann::ordered_json& want, std::string_view got);

// Plays `script` on `link`. Returns true when the connection is still open afterwards (the
// script ended without close, drop or failure).
asio::awaitable<bool> run_script(Link& link, const Script& script);

}  // namespace ladderline::relay_sim
