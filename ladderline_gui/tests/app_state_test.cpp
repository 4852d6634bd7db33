/*
 * Checks how the start-up state is put together from the command line and an optional settings
 * file. The four connection settings are merged one by one, while the display values are taken
 * over exactly as given.
 */
#include "app_state.hpp"

#include <gtest/gtest.h>

namespace ladderline::gui {
namespace {

TEST(MergeSettings, SavedValueWinsFieldByField) {
  config::Args args;
  args.remote = "ws://cli/api/ws/l2";
  args.api_key = "cli-key";
  args.protocol = "quic";
  args.quic_url = "quic://cli:4433";
  const AppSettings from_cli{"ws://cli/api/ws/l2", "cli-key", "quic", "quic://cli:4433"};

  struct Case {
    const char* name;
    std::optional<SavedSettings> saved;
    AppSettings expected;
  };
  // A saved field counts when its optional holds anything, even an empty string: `{}` leaves the
  // command line's value, `""` replaces it. So an empty saved remote gives an empty remote beside
  // three command-line values.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, from_cli},
      {"empty object", SavedSettings{}, from_cli},
      {"all saved", SavedSettings{"wss://s", "s-key", "ws", "quic://s:1"},
       AppSettings{"wss://s", "s-key", "ws", "quic://s:1"}},
      {"empty remote overrides", SavedSettings{"", {}, {}, {}},
       AppSettings{"", "cli-key", "quic", "quic://cli:4433"}},
      {"null key keeps the command-line key", SavedSettings{{}, {}, "ws", {}},
       AppSettings{"ws://cli/api/ws/l2", "cli-key", "ws", "quic://cli:4433"}},
      {"empty saved key is a key", SavedSettings{{}, "", {}, {}},
       AppSettings{"ws://cli/api/ws/l2", "", "quic", "quic://cli:4433"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_settings(args, c.saved), c.expected);
  }

  // With no key on either side the result stays absent, which is not the same as an empty key.
  config::Args no_key;
  EXPECT_EQ(merge_settings(no_key, SavedSettings{}).api_key, std::nullopt);
}

TEST(StartupValues, CommandLineDisplayValuesPassUnchanged) {
  config::Args args;
  // Blanks and lower case stay here; the symbol is normalised later, when the start-up connection
  // is made.
  args.symbol = "  aapl ";
  args.depth = 3;  // not clamped at start-up
  args.ibkr_rows = 25;
  args.luld_enabled = true;
  args.chart = true;
  const auto startup = startup_values(args, std::nullopt);
  EXPECT_EQ(startup.symbol, "  aapl ");
  EXPECT_EQ(startup.depth, 3u);
  EXPECT_EQ(startup.ibkr_rows, 25);
  EXPECT_TRUE(startup.luld_enabled);
  EXPECT_TRUE(startup.chart_enabled);
}

}  // namespace
}  // namespace ladderline::gui
