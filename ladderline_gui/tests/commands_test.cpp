/*
 * Drives the page's commands through a real router with a fake window shell, temporary directories
 * and no relay. A call enters either by name through `invoke` or as the page's JSON text through
 * `dispatch`; both end in the same handlers. Replies are mostly compared as exact text, since the
 * page depends on it, and then the state or the file is read back to see what the command really
 * changed. The refusal tests read back too, to show that nothing moved.
 */
#include "commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "run_sync.hpp"
#include "test_support/scoped_env.hpp"
#include "transports.hpp"
#include "view_preferences.hpp"

namespace ladderline::gui {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::run_sync;

// The order of the members matters: the router's handle holds plain pointers to the shell, the
// transports and the view store, so these are declared first and outlive it. The view file lies in
// its own temporary directory, outside the temporary home, so a test can tell which of the two
// files a command touched.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done here and not in an initialiser, because `temp_home_` is declared after `home_` and
    // would not exist yet.
    home_ = temp_home_.path();
    StartupValues startup;
    startup.settings = {"ws://cli/api/ws/l2", "cli-key", "ws", "quic://cli:4433"};
    // Below the ten that `set_depth` stores at the least, so a 3 read back means that no
    // `set_depth` has taken effect.
    startup.depth = 3;
    startup.ibkr_rows = 7;
    router_.manage(std::make_shared<AppState>(startup));
  }
  // Blocks the test thread until the command has finished on the runtime, so effects can be
  // checked right after it.
  CommandResult invoke(std::string name, json args = json::object(),
                       std::string window = std::string(kMainWindow)) {
    return run_sync(rt_, router_.invoke(std::move(name), std::move(args), std::move(window)));
  }
  // What the page gets back for the message it sent.
  CommandResult dispatch(std::string message, std::string window = std::string(kMainWindow)) {
    // Shared, because a promise can't be copied but the callback holding it may be, and because
    // the callback may still run after a timeout has ended this function.
    auto replied = std::make_shared<std::promise<CommandResult>>();
    auto reply = replied->get_future();
    router_.dispatch(std::move(window), std::move(message),
                     [replied](CommandResult result) { replied->set_value(std::move(result)); });
    // A message without an answer must fail the test instead of hanging it; there is no result to
    // return, hence the throw.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("the command was never answered");
    }
    return reply.get();
  }
  // For calls that must succeed. A failure is recorded with the command's name and gives JSON
  // null, so the test runs on; a null reply also reads as null, and it is the check inside that
  // tells the two apart.
  json ok(std::string name, json args = json::object()) {
    // The name is copied, not moved, as the failure message below still needs it.
    const auto result = invoke(name, std::move(args));
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
    return result ? json::parse(*result) : json();
  }

  runtime::Runtime rt_{2};
  FakeShell shell_;
  Transports no_relay_;
  test_support::TempDir view_dir_;
  // The `config` directory is not made here: the first save has to create it, and one test puts a
  // plain file in its place to make saving fail.
  const std::filesystem::path view_file_ = view_dir_.path() / "config" / "ladderline-view.json";
  ViewPreferencesStore view_{view_file_};
  // The null is the page memory, which no command tested here needs.
  CommandRouter router_{AppHandle{&shell_, rt_.executor(), &no_relay_, nullptr, &view_}};
  std::filesystem::path home_;
  test_support::TempHome temp_home_;
};

TEST_F(Commands, RouterRejectsUnknownNamesAndBadArgumentsWithoutRunningTheHandler) {
  const json before = ok("get_state");
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // Values are never converted: 12.5 is not cut to 12, "20" is not read as a number and 1 is not
  // true. Argument names are exact as well: the page sends `apiKey`, so `api_key` counts as
  // missing even though `get_settings` answers with that spelling.
  const std::vector<Case> cases = {
      {"nope", json::object(), "unknown command `nope`"},
      {"set_depth", json::object(), "command `set_depth` missing required argument `depth`"},
      {"set_depth", {{"depth", -1}},
       "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
      {"set_depth", {{"depth", 12.5}},
       "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
      {"set_depth", {{"depth", "20"}},
       "invalid args `depth` for command `set_depth`: expected a non-negative integer"},
      {"set_stats_visible", {{"visible", 1}},
       "invalid args `visible` for command `set_stats_visible`: expected a boolean"},
      {"save_settings", {{"remote", "r"}, {"api_key", "k"}, {"protocol", "ws"}, {"quicUrl", "q"}},
       "command `save_settings` missing required argument `apiKey`"},
      {"get_state", json::array(),
       "invalid args for command `get_state`: expected an object of named arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.args.dump()));
    const auto result = invoke(c.name, c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // None of the rejected calls reached the state.
  EXPECT_EQ(ok("get_state")["depth"], 3);
  // Comparing the whole state also catches a rejected call that changed some other field, such as
  // `stats_visible`.
  EXPECT_EQ(ok("get_state"), before);
}

TEST_F(Commands, PageMessagesAreReadThenRouted) {
  // One fixed text for whatever is not an object with a string `cmd`, whether the JSON is broken
  // or just has the wrong shape.
  const std::string malformed = "malformed command message";
  struct Case {
    std::string message;
    CommandResult reply;
  };
  // The expected `get_state` replies are fetched while this table is built, with the depth still
  // at 3. The `set_depth` row must therefore stay last: moved up, it would make the later
  // `get_state` rows differ.
  const std::vector<Case> cases = {
      {"", std::unexpected(malformed)},
      {"{\"cmd\":", std::unexpected(malformed)},
      {R"("get_state")", std::unexpected(malformed)},
      {R"(["get_state"])", std::unexpected(malformed)},
      {R"({"args":{}})", std::unexpected(malformed)},
      {R"({"cmd":7,"args":{}})", std::unexpected(malformed)},
      {R"({"cmd":null})", std::unexpected(malformed)},
      {R"({"cmd":"nope","args":{}})", std::unexpected(std::string("unknown command `nope`"))},
      {R"({"cmd":"get_state","args":[]})",
       std::unexpected(std::string(
           "invalid args for command `get_state`: expected an object of named arguments"))},
      // Without arguments, or with null, a command gets an empty object.
      {R"({"cmd":"set_stats_visible"})",
       std::unexpected(
           std::string("command `set_stats_visible` missing required argument `visible`"))},
      {R"({"cmd":"get_state"})", *invoke("get_state")},
      {R"({"cmd":"get_state","args":null,"extra":1})", *invoke("get_state")},
      {R"({"cmd":"set_depth","args":{"depth":40}})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(dispatch(c.message), c.reply);
  }
  EXPECT_EQ(ok("get_state")["depth"], 40);

  // The command acts on the window the message came from.
  EXPECT_EQ(dispatch(R"({"cmd":"close_window"})", "other"),
            CommandResult(std::unexpected(std::string("window not found: other"))));
  EXPECT_EQ(dispatch(R"({"cmd":"close_window"})"), CommandResult("null"));
  // Exactly one entry: the failed close of `other` must not have closed anything.
  EXPECT_EQ(shell_.closed(), std::vector<std::string>{"main"});
}

TEST_F(Commands, GetStateAfterStartUp) {
  const auto text = invoke("get_state");
  ASSERT_TRUE(text.has_value());
  // Compared as text, so the order of the members and the explicit nulls are fixed too. The depth
  // is still 3: the minimum of ten applies to `set_depth`, not to start-up.
  EXPECT_EQ(*text,
            R"({"symbol":null,"connected":false,"depth":3,"ibkr_rows":7,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false})");
}

TEST_F(Commands, SetDepthStoresAtLeastTenAndRaisesTheFlag) {
  // The stored depth is the larger of the given one and ten: 3 becomes 10, 40 stays 40.
  for (const auto& [given, stored] : std::vector<std::pair<int, int>>{{3, 10}, {10, 10}, {40, 40}, {500, 500}}) {
    SCOPED_TRACE(given);
    // Cleared in each round, or the flag left by the round before would satisfy the check. The
    // second round sets 10 over a stored 10, so the flag rises even when the depth stays the same.
    router_.state()->depth_changed.store(false);
    EXPECT_TRUE(ok("set_depth", {{"depth", given}}).is_null());
    EXPECT_EQ(ok("get_state")["depth"], stored);
    EXPECT_TRUE(router_.state()->depth_changed.load());
  }
}

TEST_F(Commands, DisplayFlagsAreStoredAndWindowFailuresReported) {
  EXPECT_TRUE(ok("set_stats_visible", {{"visible", false}}).is_null());
  EXPECT_TRUE(ok("set_always_on_top", {{"enabled", true}}).is_null());
  EXPECT_TRUE(shell_.always_on_top());
  auto state = ok("get_state");
  EXPECT_EQ(state["stats_visible"], false);
  EXPECT_EQ(state["always_on_top"], true);

  // From here on the fake refuses window operations with this text, which must reach the caller
  // unchanged.
  shell_.fail_window_operations("window is gone");
  const auto refused = invoke("set_always_on_top", {{"enabled", false}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "window is gone");
  EXPECT_EQ(ok("get_state")["always_on_top"], false);  // the stored flag is not rolled back
  EXPECT_EQ(invoke("close_window").error(), "window is gone");
}

TEST_F(Commands, CloseWindowClosesTheInvokingWindow) {
  EXPECT_TRUE(ok("close_window").is_null());
  EXPECT_EQ(shell_.closed(), std::vector<std::string>{"main"});
  // The window is the one named by the caller; an unknown name is an error and does not fall back
  // to the main window.
  EXPECT_EQ(invoke("close_window", json::object(), "other").error(), "window not found: other");
}

TEST_F(Commands, SaveSettingsStoresAndWritesWithAnEmptyKeyAsNone) {
  EXPECT_EQ(*invoke("get_settings"),
            R"({"remote":"ws://cli/api/ws/l2","api_key":"cli-key","protocol":"ws","quic_url":"quic://cli:4433"})");
  EXPECT_TRUE(ok("save_settings", {{"remote", "ws://new"}, {"apiKey", ""}, {"protocol", "quic"},
                                   {"quicUrl", "quic://new:1"}})
                  .is_null());
  EXPECT_EQ(*invoke("get_settings"),
            R"({"remote":"ws://new","api_key":"","protocol":"quic","quic_url":"quic://new:1"})");
  // In memory the key is an empty string, in the file it is absent. At the next start the merge
  // therefore takes the command line's key again instead of an empty one.
  EXPECT_EQ(load_settings_file(),
            (SavedSettings{"ws://new", std::nullopt, "quic", "quic://new:1"}));

  // A key is kept exactly as typed, blanks included.
  EXPECT_TRUE(ok("save_settings", {{"remote", "r"}, {"apiKey", " k "}, {"protocol", "direct"},
                                   {"quicUrl", ""}})
                  .is_null());
  // The call above also shows that the protocol `direct` and an empty QUIC address are stored
  // without complaint.
  EXPECT_EQ(ok("get_settings")["api_key"], " k ");
}

TEST_F(Commands, SaveSettingsFailureKeepsTheNewSettingsInMemory) {
  // A plain file is about to take the name of the settings directory, so that directory can't be
  // created and the save must fail.
  std::filesystem::create_directories(home_ / ".config");
  { std::ofstream(home_ / ".config" / "tidewell") << "a file where the directory should be"; }
  const auto failed = invoke("save_settings", {{"remote", "ws://x"}, {"apiKey", "k"},
                                               {"protocol", "ws"}, {"quicUrl", "quic://x:1"}});
  ASSERT_FALSE(failed.has_value());
  // Only the form of the message is checked, as the number and wording depend on the system call
  // that failed.
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  // An error from `save_settings` means "not written", not "not applied": the new values are in
  // force until the program ends.
  EXPECT_EQ(ok("get_settings")["remote"], "ws://x");
}

TEST_F(Commands, PaletteIsReadAndStoredInTheViewPreferencesFile) {
  EXPECT_EQ(*invoke("get_view_preferences"),
            R"({"palette":"standard","ladder":"venues","large_trade":0})");
  EXPECT_EQ(dispatch(R"({"cmd":"set_palette","args":{"palette":"blue-orange"}})"), "null");
  EXPECT_EQ(*invoke("get_view_preferences"),
            R"({"palette":"blue-orange","ladder":"venues","large_trade":0})");
  // Read straight from the file, past the store, so this proves that the command saved and did not
  // just remember.
  EXPECT_EQ(load_view_preferences(view_file_).palette, "blue-orange");

  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // The refused name is quoted in the error, so it is escaped and bounded first: a newline becomes
  // `\x0a`, an escape character `\x1b`, and 5000 letters shrink to 40 and an ellipsis. A value of
  // the wrong type never gets that far and has the router's own message.
  const std::vector<Case> cases = {
      {"unknown name", {{"palette", "purple"}}, R"(unknown palette "purple")"},
      {"empty", {{"palette", ""}}, R"(unknown palette "")"},
      {"control characters escaped",
       {{"palette", "a\nb\x1b[31m"}},
       R"(unknown palette "a\x0ab\x1b[31m")"},
      {"long text cut short",
       {{"palette", std::string(5000, 'x')}},
       "unknown palette \"" + std::string(40, 'x') + "…\""},
      {"not a string",
       {{"palette", 1}},
       "invalid args `palette` for command `set_palette`: expected a string"},
      {"missing", json::object(), "command `set_palette` missing required argument `palette`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = invoke("set_palette", c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Refused values change nothing, in memory or in the file.
  EXPECT_EQ(*invoke("get_view_preferences"),
            R"({"palette":"blue-orange","ladder":"venues","large_trade":0})");
  EXPECT_EQ(load_view_preferences(view_file_).palette, "blue-orange");
  // Nor do the settings or the settings file take part.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
}

TEST_F(Commands, LadderLayoutIsStoredBesideThePalette) {
  // The argument is called `mode`, while the stored member and the reply call it `ladder`.
  EXPECT_EQ(dispatch(R"({"cmd":"set_ladder","args":{"mode":"compact"}})"), "null");
  EXPECT_EQ(*invoke("get_view_preferences"),
            R"({"palette":"standard","ladder":"compact","large_trade":0})");
  EXPECT_EQ(load_view_preferences(view_file_).ladder, "compact");
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown name", {{"mode", "dense"}}, R"(unknown ladder "dense")"},
      {"not a string",
       {{"mode", true}},
       "invalid args `mode` for command `set_ladder`: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = invoke("set_ladder", c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Neither refused value replaced the layout saved before the loop.
  EXPECT_EQ(load_view_preferences(view_file_).ladder, "compact");
}

TEST_F(Commands, LargeTradeSizeIsStoredBesideThePalette) {
  EXPECT_EQ(dispatch(R"({"cmd":"set_large_trade","args":{"size":5000}})"), "null");
  EXPECT_EQ(ok("get_view_preferences")["large_trade"], 5000);
  EXPECT_EQ(load_view_preferences(view_file_).large_trade, 5000);
  // The bound itself is accepted; the first refused size is one above it, in the table below.
  EXPECT_EQ(dispatch(R"({"cmd":"set_large_trade","args":{"size":1000000000}})"), "null");
  EXPECT_EQ(load_view_preferences(view_file_).large_trade, 1'000'000'000);
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // The largest unsigned 64-bit number must be compared before it is narrowed: as a signed value
  // it would be -1 and slip under the bound. A real -1 is refused earlier, as not being a
  // non-negative integer, and so has the other message.
  const std::vector<Case> cases = {
      {"above the bound",
       {{"size", 1'000'000'001}},
       "large trade size must be at most 1000000000 shares"},
      {"beyond int64",
       {{"size", 18446744073709551615u}},
       "large trade size must be at most 1000000000 shares"},
      {"negative",
       {{"size", -1}},
       "invalid args `size` for command `set_large_trade`: expected a non-negative integer"},
      {"fractional",
       {{"size", 10.5}},
       "invalid args `size` for command `set_large_trade`: expected a non-negative integer"},
      {"text",
       {{"size", "100"}},
       "invalid args `size` for command `set_large_trade`: expected a non-negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = invoke("set_large_trade", c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Still the last accepted size, not the 5000 before it.
  EXPECT_EQ(load_view_preferences(view_file_).large_trade, 1'000'000'000);
  EXPECT_EQ(dispatch(R"({"cmd":"set_large_trade","args":{"size":0}})"), "null") << "0: off";
  EXPECT_EQ(ok("get_view_preferences")["large_trade"], 0);
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config")) << "never the settings file";
}

TEST_F(Commands, PaletteStaysInForceWhenTheFileCannotBeWritten) {
  { std::ofstream(view_dir_.path() / "config") << "a file where the directory should be"; }
  // The plain file named `config` blocks the directory the view file needs. The palette itself is
  // valid, so this failure comes from the save alone.
  const auto failed = invoke("set_palette", {{"palette", "blue-orange"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  // Unlike a refused name, a failed save leaves the new palette in force, so an error from
  // `set_palette` does not by itself mean that the old one still applies.
  EXPECT_EQ(*invoke("get_view_preferences"),
            R"({"palette":"blue-orange","ladder":"venues","large_trade":0})");
}

}  // namespace
}  // namespace ladderline::gui
