/*
 * Pins down the text that the logging layer emits and the process-wide switches around it. The
 * format tests build one record by hand and pass it straight to the formatter, so neither a
 * logger's level nor a sink takes part. The other tests go through shared state: the NO_COLOR
 * variable, the level of a named logger while a capture lives, and the one-time installation,
 * whose first call must succeed before the second can be seen to fail.
 */
#include "ladderline/log.hpp"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

namespace ladderline::log {
namespace {

// The record holds views of `module` and `text`, so both must live until format() has filled the
// buffer. Its time is taken when it is built, which is why the tests match a timestamp pattern and
// not a value.
std::string format_line(bool colours, spdlog::level::level_enum level, std::string_view module,
                        std::string_view text) {
  spdlog::details::log_msg msg(spdlog::string_view_t(module.data(), module.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t buf;
  make_formatter(colours)->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(LogFormat, PlainLineHasTimestampLevelModuleAndMessage) {
  const std::regex line(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )"
      R"(ladderline::ws_client: L2 WS connected, subscribed to AAPL\n$)");
  for (auto level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                     spdlog::level::warn, spdlog::level::err}) {
    const auto text = format_line(false, level, "ladderline::ws_client",
                                  "L2 WS connected, subscribed to AAPL");
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::regex_match(text, line));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  // The pattern above accepts a known level name on any line, so this check ties INFO to its own
  // level. Names are padded to five characters, hence two spaces after the Z.
  EXPECT_NE(format_line(false, spdlog::level::info, "m", "x").find("Z  INFO m: x"),
            std::string::npos);
}

TEST(LogFormat, ColouredLineCarriesTheSameTextBetweenEscapes) {
  const auto text = format_line(true, spdlog::level::warn, "ladderline::quic_client", "gap");
  EXPECT_NE(text.find('\x1b'), std::string::npos);
  const std::string plain = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"(^\S+Z  WARN ladderline::quic_client: gap\n$)")));
}

TEST(LogFormat, NoColorMustBeNonEmptyToTurnColoursOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colours;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("NO_COLOR");
    } else {
      // The last argument allows overwriting, without which "1" could not replace the "" of the
      // case before it.
      setenv("NO_COLOR", c.value, 1);
    }
    EXPECT_EQ(colours_wanted(), c.colours);
  }
  unsetenv("NO_COLOR");
}

TEST(LogCapture, InfoByDefaultDebugWhileCapturing) {
  auto& log = logger("ladderline::test");
  EXPECT_FALSE(log.should_log(spdlog::level::debug));
  EXPECT_TRUE(log.should_log(spdlog::level::info));
  {
    ScopedCapture capture;
    log.debug("value {}", 42);
    log.info("second");
    // messages() gives the bare text, while contains() below also finds the level and module.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"value 42", "second"}));
    EXPECT_TRUE(capture.contains("DEBUG ladderline::test: value 42"));
  }
  EXPECT_FALSE(log.should_log(spdlog::level::debug));
}

TEST(LogInstall, SecondInstallFails) {
  // Installing writes to stdout; that is harmless in a test.
  ASSERT_TRUE(install().has_value());
  const auto again = install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unable to install global subscriber");
}

TEST(PeerText, EscapesControlsAndBoundsLength) {
  struct Row {
    std::string_view name;
    std::string input;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes: "ab€" has three characters but five bytes, so with a limit of 4 it is
  // cut back to "ab". The ellipsis comes on top of the limit.
  const Row rows[] = {
      {"plain text unchanged", "going away", 200, "going away"},
      {"a forged line", "bye\n2026-12-16T00:00:00.000000Z  INFO x: ok", 200,
       "bye\\x0a2026-12-16T00:00:00.000000Z  INFO x: ok"},
      {"terminal escapes", "\x1b[2J\r\x7f", 200, "\\x1b[2J\\x0d\\x7f"},
      {"C1 control (CSI) escaped, other UTF-8 kept",
       "\xc2\x9b"
       "31m é €",
       200, "\\xc2\\x9b31m é €"},
      {"invalid UTF-8 escaped byte by byte", "a\xff\xc3(", 200, "a\\xff\\xc3("},
      {"cut at the limit", "abcdef", 4, "abcd…"},
      {"never cuts a character in two", "ab€", 4, "ab…"},
      {"empty", "", 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(peer_text(row.input, row.limit), row.want);
  }
}

}  // namespace
}  // namespace ladderline::log
