/*
 * Checks how a command line turns into one of three results: the parsed settings, a help text or a
 * version text. The tests build an argument vector behind a program name, call parse_args and look
 * at which alternative of the variant comes back. A line that cannot be parsed is expected to give
 * the default settings, not an error, so the defaults themselves are pinned by a separate test. No
 * state is shared between the tests.
 */
#include "ladderline/config.hpp"

#include <initializer_list>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ladderline/version.hpp"

namespace ladderline::config {

void PrintTo(const Args& a, std::ostream* os) {
  *os << "{symbol=" << a.symbol.value_or("<none>") << " host=" << a.host << " port=" << a.port
      << " client_id=" << a.client_id << " ibkr_rows=" << a.ibkr_rows << " depth=" << a.depth
      << " luld=" << a.luld_enabled << " chart=" << a.chart << " remote=" << a.remote
      << " api_key=" << a.api_key.value_or("<none>") << " direct=" << a.direct
      << " quic_url=" << a.quic_url << " protocol=" << a.protocol << " log_level=" << a.log_level
      << " log_file=" << a.log_file << "}";
}

namespace {

// Puts a program name in front because argument 0 is not an option. The vector has no null pointer
// at its end, unlike the argv of main, so the count passed along is the sole bound.
std::variant<Args, HelpRequested, VersionRequested> parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"ladderline"};
  argv.insert(argv.end(), args);
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Must hold the same values as the "every option" row below. The lower-case symbol, "WS" and
// "loud" show that text is stored as typed, with no change of case and no check against known
// names; -7 shows that a value may begin with a dash.
Args every_option() {
  Args a;
  a.symbol = "abat";
  a.host = "10.0.0.5";
  a.port = 4002;
  a.client_id = -7;
  a.ibkr_rows = 25;
  a.depth = 3;
  a.luld_enabled = true;
  a.chart = true;
  a.remote = "ws://127.0.0.1:9001/api/ws/l2?x=1";
  a.api_key = "k\"ey";
  a.direct = true;
  a.quic_url = "quic://127.0.0.1:4433";
  a.protocol = "WS";
  a.log_level = "loud";
  a.log_file = "/tmp/x.log";
  return a;
}

TEST(ParseArgs, CommandLinesGiveFields) {
  // An empty key that was given differs from no key at all, which is std::nullopt.
  Args key_only;
  key_only.api_key = "";
  Args spaces;
  spaces.symbol = "   ";
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    Args expected;
  };
  // One bad argument discards the whole line: with AAPL and port 70000, above the 16-bit limit of
  // 65535, even the valid symbol is gone and the result equals Args{}. The value 2147483648 is one
  // more than a signed 32-bit integer can hold.
  const std::vector<Case> cases = {
      {"no arguments", {}, Args{}},
      {"every option",
       {"abat", "--host", "10.0.0.5", "--port", "4002", "--client-id", "-7", "--ibkr-rows", "25",
        "--depth", "3", "--luld-enabled", "--chart", "--remote", "ws://127.0.0.1:9001/api/ws/l2?x=1",
        "--api-key", "k\"ey", "--direct", "--quic-url", "quic://127.0.0.1:4433", "--protocol", "WS",
        "--log-level", "loud", "--log-file", "/tmp/x.log"},
       every_option()},
      {"empty api key is a key", {"--api-key", ""}, key_only},
      {"blank symbol is kept", {"   "}, spaces},
      {"port out of range", {"AAPL", "--port", "70000"}, Args{}},
      {"depth not a number", {"AAPL", "--depth", "abc"}, Args{}},
      {"negative depth", {"AAPL", "--depth", "-1"}, Args{}},
      {"ibkr rows beyond 32 bits", {"--ibkr-rows", "2147483648"}, Args{}},
      {"unknown option", {"AAPL", "--api-key", "k", "--verbose"}, Args{}},
      {"second positional", {"AAPL", "MSFT"}, Args{}},
      {"missing value", {"AAPL", "--remote"}, Args{}},
      {"short option", {"-d", "20"}, Args{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"ladderline"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto parsed = parse_args(static_cast<int>(argv.size()), argv.data());
    // Stops the test here on a wrong alternative, since std::get would throw on the next line.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    EXPECT_EQ(std::get<Args>(parsed), c.expected);
  }
}

// The failure rows above compare against Args{} and so would not notice a changed default; these
// literals do.
TEST(ParseArgs, DefaultsAreTheRelayAndGatewayDefaults) {
  const Args a;
  EXPECT_EQ(a.remote, "wss://api.tidewell.example/api/ws/l2");
  EXPECT_EQ(a.quic_url, "quic://api.tidewell.example:4433");
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.depth, 15u);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_FALSE(a.api_key.has_value());
  EXPECT_FALSE(a.symbol.has_value());
}

TEST(ParseArgs, HelpListsEveryOptionInOrderWithDefaults) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto parsed = parse({"AAPL", flag});
    ASSERT_TRUE(std::holds_alternative<HelpRequested>(parsed));
    const std::string& help = std::get<HelpRequested>(parsed).text;
    EXPECT_NE(help.find("Level II market depth viewer"), std::string::npos);
    EXPECT_NE(help.find("ladderline"), std::string::npos);
    // Each search starts at the previous hit, so an option listed too early is not found. Starting
    // at the hit and not behind it is enough because no name here is a prefix of the next.
    std::size_t at = 0;
    for (const char* option :
         {"SYMBOL", "--version", "--host", "--port", "--client-id", "--ibkr-rows", "--depth",
          "--luld-enabled", "--chart", "--remote", "--api-key", "--direct", "--quic-url",
          "--protocol", "--log-level", "--log-file"}) {
      SCOPED_TRACE(option);
      const auto found = help.find(option, at);
      ASSERT_NE(found, std::string::npos);
      at = found;
    }
    for (const char* shown : {"30401", "1100", "wss://api.tidewell.example/api/ws/l2",
                              "/tmp/ladderline-tui.log", "Log level (trace, debug, info, warn, error)"}) {
      EXPECT_NE(help.find(shown), std::string::npos) << shown;
    }
  }
}

TEST(ParseArgs, VersionIsAskedForOnlyByACommandLineThatParses) {
  const std::string text = std::get<VersionRequested>(parse({"--version"})).text;
  // The expression has to match the whole text, including the final newline. The git part may be
  // missing, but if present it needs at least four lower-case hex digits.
  EXPECT_THAT(text, testing::MatchesRegex(
                        "ladderline [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [0-9a-f]{4,}\\))?\n"));
  EXPECT_EQ(text, version::describe("ladderline") + "\n");
  EXPECT_TRUE(text.starts_with("ladderline " + std::string(version::number())));

  struct Case {
    const char* name;
    std::vector<const char*> argv;
    std::size_t alternative;  // index in the variant
  };
  // Index 0 is Args, 1 is help and 2 is version. Help wins even when it comes after --version, and
  // a bad argument beside --version gives plain default settings.
  const std::vector<Case> cases = {
      {"with other options", {"AAPL", "--depth", "3", "--version"}, 2},
      {"help comes first", {"--version", "--help"}, 1},
      {"with an unknown option", {"--version", "--verbose"}, 0},
      {"with a value out of range", {"--version", "--port", "70000"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"ladderline"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto parsed = parse_args(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(parsed.index(), c.alternative);
    // For help and version get_if returns null, so the comparison runs just for the rows that
    // expect index 0.
    if (const auto* args = std::get_if<Args>(&parsed)) EXPECT_EQ(*args, Args{});
  }
}

}  // namespace
}  // namespace ladderline::config
