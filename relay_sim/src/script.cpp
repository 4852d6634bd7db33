/*
 * Reads a script of JSON lines into a list of steps and plays that list over a Link. Parsing does
 * all validation and encoding up front, so a bad line stops the whole script from loading, with
 * its line number in the error. run_script then takes the steps strictly in order, each one
 * finished before the next starts. It ends early when a send fails, an expectation isn't met, or
 * the script itself closes or drops the link.
 */
#include "script.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json_msgpack.hpp"
#include "ladderline/log.hpp"

namespace ladderline::relay_sim {
namespace {

using Json = nlohmann::ordered_json;
using Action = decltype(ScriptStep::action);

constexpr std::chrono::milliseconds kDefaultExpectTimeout{5000};

spdlog::logger& logger() {
  return ladderline::log::logger("relay_sim");
}

std::expected<std::string, std::string> hex_value(const Json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(fmt::format("\"{}\" needs a hex string", key));
  auto bytes = from_hex(value.get_ref<const std::string&>());
  if (!bytes) return std::unexpected(fmt::format("\"{}\": {}", key, bytes.error()));
  return bytes;
}

std::expected<std::string, std::string> string_value(const Json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(fmt::format("\"{}\" needs a string", key));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> count_value(const Json& value, std::string_view key) {
  // The parser stores a non-negative integer as unsigned; the second test admits one held as
  // signed. So 0 and 250 pass, while -1, 2.5 and "250" are rejected.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return value.get<std::uint64_t>();
  }
  return std::unexpected(fmt::format("\"{}\" needs a non-negative integer", key));
}

// Extra keys an action may carry besides its own.
std::expected<void, std::string> check_keys(const Json& line, std::string_view action,
                                            std::initializer_list<std::string_view> allowed) {
  // Runs before the value is looked at, so a misspelt option such as "timeout" beside "expect" is
  // an error instead of being silently ignored.
  for (const auto& [key, value] : line.items()) {
    if (key == action) continue;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected(fmt::format("unknown key \"{}\" in a {} action", key, action));
    }
  }
  return {};
}

// Expects a name that is_action_name accepts and that is a key of the line, since at() throws
// otherwise. Names are tested one after another and whatever is left at the end is treated as
// "expect".
std::expected<Action, std::string> parse_action(const std::string& name, const Json& line) {
  const Json& value = line.at(name);
  const bool is_expect = name == "expect";
  const bool is_close = name == "close";
  if (auto keys = check_keys(line, name,
                             is_expect  ? std::initializer_list<std::string_view>{"timeout_ms"}
                             : is_close ? std::initializer_list<std::string_view>{"reason"}
                                        : std::initializer_list<std::string_view>{});
      !keys) {
    return std::unexpected(keys.error());
  }
  if (name == "sleep_ms") {
    auto ms = count_value(value, name);
    if (!ms) return std::unexpected(ms.error());
    return step::SleepMs{std::chrono::milliseconds(*ms)};
  }
  // Both are written as hex and decoded alike; they differ in the send, where "hex" goes through
  // send_data and "raw" through send_raw.
  if (name == "hex" || name == "raw") {
    auto bytes = hex_value(value, name);
    if (!bytes) return std::unexpected(bytes.error());
    if (name == "hex") return step::Binary{std::move(*bytes)};
    return step::Raw{std::move(*bytes)};
  }
  if (name == "text" || name == "ping") {
    auto text = string_value(value, name);
    if (!text) return std::unexpected(text.error());
    if (name == "text") return step::Text{std::move(*text)};
    // 125 bytes is the WebSocket limit for a control frame's payload. size() counts UTF-8 bytes,
    // not characters, which is what the limit is about.
    if (text->size() > 125)
      return std::unexpected(std::string("a ping payload has at most 125 bytes"));
    return step::Ping{std::move(*text)};
  }
  if (is_close) {
    step::Close close;
    if (value.is_boolean()) {
      close.code = 1000;
    } else if (!value.is_null()) {
      auto code = count_value(value, name);
      // The upper bound keeps the cast below exact: 70000 is refused here, where a bare cast to 16
      // bits would turn it into 4464.
      if (!code || *code == 0 || *code > 65535) {
        return std::unexpected(std::string("\"close\" needs null, true or a status code"));
      }
      close.code = static_cast<std::uint16_t>(*code);
    }
    if (line.contains("reason")) {
      auto reason = string_value(line["reason"], "reason");
      if (!reason) return std::unexpected(reason.error());
      // In a close frame the reason follows the two-byte status code, so it can't be sent without
      // one. Those two bytes are also why the limit below is 123 and not 125.
      if (!close.code)
        return std::unexpected(std::string("a close without status code has no reason"));
      if (reason->size() > 123)
        return std::unexpected(std::string("a close reason has at most 123 bytes"));
      close.reason = std::move(*reason);
    }
    return close;
  }
  if (name == "drop") return step::Drop{};
  // expect
  if (!value.is_string() && !value.is_object()) {
    return std::unexpected(std::string("\"expect\" needs a string or an object"));
  }
  step::Expect expect{value, kDefaultExpectTimeout};
  if (line.contains("timeout_ms")) {
    auto ms = count_value(line["timeout_ms"], "timeout_ms");
    if (!ms) return std::unexpected(ms.error());
    expect.timeout = std::chrono::milliseconds(*ms);
  }
  return expect;
}

// Must stay in step with parse_action: a name added here without a branch there would be parsed as
// an "expect".
bool is_action_name(std::string_view key) {
  for (std::string_view name :
       {"sleep_ms", "hex", "raw", "text", "ping", "close", "drop", "expect"}) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

std::expected<Script, std::string> parse_script(std::string_view text) {
  Script script;
  // One counter for the whole script, starting at 1 and handed to the encoding of each data line
  // in turn.
  std::uint64_t next_seq = 1;
  int number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its line feed. For "a\nb" the second line ends at 3, the text's size,
    // and `at` becomes 4, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error or log line is
    // the one an editor shows.
    ++number;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto fail = [number](std::string_view why) {
      return std::unexpected(fmt::format("line {}: {}", number, why));
    };
    // With exceptions turned off, a syntax error yields a discarded value, which is tested next.
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded()) return fail("not valid JSON");
    if (!json.is_object()) return fail("not a JSON object");
    // The Drop only fills the variant until one of the two branches below assigns the real action.
    ScriptStep step{number, step::Drop{}};
    // The first key alone decides, and ordered_json keeps the keys as written.
    // {"expect":"x","timeout_ms":100} is an action, but with the two keys swapped the line is
    // taken as a data message. An empty object has no first key and goes to the encoder too.
    if (!json.empty() && is_action_name(json.begin().key())) {
      auto action = parse_action(json.begin().key(), json);
      if (!action) return fail(action.error());
      step.action = std::move(*action);
    } else {
      auto payload = encode_data_message(json, next_seq);
      if (!payload) return fail(payload.error());
      step.action = step::Data{std::move(*payload)};
    }
    script.push_back(std::move(step));
  }
  return script;
}

std::expected<Script, std::string> load_script(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << file.rdbuf();
  auto script = parse_script(text.str());
  if (!script) return std::unexpected(fmt::format("{}: {}", path, script.error()));
  return script;
}

// A string must equal the received text exactly. An object matches as a subset of top-level keys:
// {"op":"a"} accepts {"op":"a","id":7} but not {"op":"b"}, and {} accepts any JSON object. Values
// under those keys are compared whole, so a nested object can't be given in part.
bool expect_matches(const Json& want, std::string_view got) {
  if (want.is_string()) return want.get_ref<const std::string&>() == got;
  const Json json = Json::parse(got, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  for (const auto& [key, value] : want.items()) {
    const auto found = json.find(key);
    if (found == json.end() || *found != value) return false;
  }
  return true;
}

// Answers true only when the last step is done and the link was neither closed nor dropped by the
// script; the link is then left open for the caller. `link` and `script` are held by reference and
// must outlive the coroutine.
asio::awaitable<bool> run_script(Link& link, const Script& script) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const ScriptStep& s : script) {
    bool ok = true;
    if (const auto* data = std::get_if<step::Data>(&s.action)) {
      ok = co_await link.send_data(data->payload);
    } else if (const auto* sleep = std::get_if<step::SleepMs>(&s.action)) {
      timer.expires_after(sleep->duration);
      // as_tuple delivers an error as a result instead of an exception, and it is ignored. The
      // wait doesn't watch the link, so a connection lost meanwhile shows up at a later step.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (const auto* binary = std::get_if<step::Binary>(&s.action)) {
      ok = co_await link.send_data(binary->bytes);
    } else if (const auto* raw = std::get_if<step::Raw>(&s.action)) {
      ok = co_await link.send_raw(raw->bytes);
    } else if (const auto* text = std::get_if<step::Text>(&s.action)) {
      ok = co_await link.send_text(text->text);
    } else if (const auto* ping = std::get_if<step::Ping>(&s.action)) {
      ok = co_await link.send_ping(ping->payload);
    } else if (const auto* close = std::get_if<step::Close>(&s.action)) {
      co_await link.close(close->code, close->reason);
      co_return false;
    } else if (std::holds_alternative<step::Drop>(s.action)) {
      link.drop();
      co_return false;
    } else if (const auto* expect = std::get_if<step::Expect>(&s.action)) {
      // The deadline counts from the start of this step, not of the script. Each expect takes one
      // line from the client and judges it; a line that doesn't match fails the script and isn't
      // skipped in search of a later one.
      const ClientEvent event = co_await link.next_text(Clock::now() + expect->timeout);
      std::string failure;
      if (const auto* got = std::get_if<std::string>(&event)) {
        if (!expect_matches(expect->want, *got)) {
          failure = fmt::format("expected {}, got {}", expect->want.dump(), *got);
        }
      } else if (std::holds_alternative<Timeout>(event)) {
        failure = fmt::format("expected {}, nothing came within {} ms", expect->want.dump(),
                              expect->timeout.count());
      } else {
        // Neither a line nor a timeout means the connection is gone, so this logs and returns
        // without the close sent for the other failures.
        failure = fmt::format("expected {}, the connection ended", expect->want.dump());
        logger().error("{}: script line {}: {}", link.name(), s.line, failure);
        co_return false;
      }
      if (!failure.empty()) {
        logger().error("{}: script line {}: {}", link.name(), s.line, failure);
        co_await link.close(4000, "expect failed");
        co_return false;
      }
    }
    // `ok` is set only by the sends; a sleep or a met expectation leaves it true.
    if (!ok) co_return false;
  }
  logger().info("{}: script done", link.name());
  co_return true;
}

}  // namespace ladderline::relay_sim
