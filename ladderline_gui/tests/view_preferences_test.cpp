/*
 * Exercises loading, saving and sharing view preferences against real files in temporary
 * directories. The load tests hand odd bytes or odd paths to load_view_preferences, then compare
 * the whole struct and the number of WARN lines, so that both the fallback and its notice are
 * fixed. The save test goes round through the encoder, the file and the loader. The store tests
 * change values in memory through the setters and then call save(), once from two threads at the
 * same time and once with no path.
 */
#include "view_preferences.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ladderline/log.hpp"
#include "settings_file.hpp"
#include "test_support/scoped_env.hpp"

namespace ladderline::gui {
namespace {

namespace fs = std::filesystem;

// Each comparison adds 0 or 1, so a line counts once however often it holds the word. The spaces
// around WARN keep longer words that contain it from matching.
std::size_t warnings(log::ScopedCapture& capture) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) n += line.find(" WARN ") != std::string::npos;
  return n;
}

// Starts from the defaults, so a case spells out just the members that differ and the others
// follow the defaults if those change.
ViewPreferences with(std::move_only_function<void(ViewPreferences&)> change) {
  ViewPreferences prefs;
  change(prefs);
  return prefs;
}

TEST(ViewPreferencesFile, ContentsGiveValuesInRangeOrTheDefaults) {
  const ViewPreferences defaults;
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case has a NUL in the middle and must keep the
    // bytes after it.
    std::string bytes;
    ViewPreferences expected;
    bool warned;  // the whole file was refused
  };
  // A number out of range moves to its bound (zoom 40 gives 3), while a wrong type drops that
  // member to its default without a warning. large_trade differs twice: a negative value gives the
  // default instead of a bound, and fractions are cut, so 99.9 gives 99 where a width of 800.6
  // gives 801.
  const std::vector<Case> cases = {
      {"every member",
       R"({"zoom":1.3,"width":900,"height":600,"x":-40,"y":20,"maximized":true,"palette":"blue-orange","ladder":"compact"})",
       with([](ViewPreferences& p) {
         // Positional initialisation: zoom, width, height, position, maximized. Reordering the
         // members of the window struct would change what these values mean.
         p.window = {1.3, 900, 600, WindowPosition{-40, 20}, true};
         p.palette = "blue-orange";
         p.ladder = "compact";
       }),
       false},
      {"empty object", "{}", defaults, false},
      {"unknown members are ignored", R"({"zoom":2,"theme":"dark","width":{"a":1}})",
       with([](ViewPreferences& p) { p.window.zoom = 2; }), false},
      // Out of range: brought to the nearest bound.
      {"zoom above", R"({"zoom":40})", with([](ViewPreferences& p) { p.window.zoom = 3; }), false},
      {"zoom below", R"({"zoom":0})", with([](ViewPreferences& p) { p.window.zoom = 0.5; }), false},
      {"size below the minimum", R"({"width":20,"height":-300})",
       with([](ViewPreferences& p) { p.window.width = 500, p.window.height = 300; }), false},
      {"size beyond any screen", R"({"width":1e12,"height":99999999999999999999})",
       with([](ViewPreferences& p) { p.window.width = 16384, p.window.height = 16384; }), false},
      {"fractional size rounds", R"({"width":800.6,"height":500.4})",
       with([](ViewPreferences& p) { p.window.width = 801, p.window.height = 500; }), false},
      // Wrong type or not a number at all: the default.
      {"zoom as text", R"({"zoom":"2"})", defaults, false},
      {"size as text and null", R"({"width":"900","height":null})", defaults, false},
      {"maximized as text", R"({"maximized":"yes"})", defaults, false},
      {"unknown palette", R"({"palette":"purple"})", defaults, false},
      {"palette of another case", R"({"palette":"Blue-Orange"})", defaults, false},
      {"palette as number", R"({"palette":1})", defaults, false},
      {"ladder venues", R"({"ladder":"venues"})", defaults, false},
      {"unknown ladder", R"({"ladder":"dense"})", defaults, false},
      {"ladder as boolean", R"({"ladder":true})", defaults, false},
      {"large trade", R"({"large_trade":2500})",
       with([](ViewPreferences& p) { p.large_trade = 2500; }), false},
      {"large trade beyond the bound", R"({"large_trade":1e15})",
       with([](ViewPreferences& p) { p.large_trade = kMaxLargeTradeSize; }), false},
      {"large trade negative", R"({"large_trade":-5})", defaults, false},
      {"large trade fractional", R"({"large_trade":99.9})",
       with([](ViewPreferences& p) { p.large_trade = 99; }), false},
      {"large trade as text", R"({"large_trade":"500"})", defaults, false},
      // A position is both coordinates on some possible screen, or none.
      {"x alone", R"({"x":10})", defaults, false},
      {"y as text", R"({"x":10,"y":"10"})", defaults, false},
      {"x beyond any screen", R"({"x":40000,"y":10})", defaults, false},
      {"y far below", R"({"x":0,"y":-1e300})", defaults, false},
      {"on the edge of the range", R"({"x":32767,"y":-32767})", with([](ViewPreferences& p) {
         // Both ends of the range are still accepted; 40000 in the case above is not.
         p.window.position = WindowPosition{32767, -32767};
       }),
       false},
      // Not one JSON object: all defaults, said once.
      {"empty file", "", defaults, true},
      {"not JSON", "zoom=2", defaults, true},
      {"cut short", R"({"zoom":2,"width":)", defaults, true},
      {"array", "[1.5,800,600]", defaults, true},
      {"null", "null", defaults, true},
      {"text after the object", R"({"zoom":2} {"zoom":3})", defaults, true},
      {"NUL hides the rest", std::string(R"({"zoom":2})") + '\0' + "garbage", defaults, true},
      {"not UTF-8", "{\"palette\":\"\xff\xfe\"}", defaults, true},
      {"number beyond a double", R"({"zoom":1e400})", defaults, true},
      {"deep nesting", std::string(8000, '[') + std::string(8000, ']'), defaults, true},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that warnings from an earlier one are not counted.
    log::ScopedCapture capture;
    // Comparing the whole struct also catches partial results: in "cut short" the zoom of 2
    // precedes the error and must not survive it.
    EXPECT_EQ(load_view_preferences(dir.write("view.json", c.bytes)), c.expected);
    EXPECT_EQ(warnings(capture), c.warned ? 1u : 0u);
  }
}

TEST(ViewPreferencesFile, PathsThatAreNoSmallFileGiveTheDefaultsWithoutBlocking) {
  test_support::TempDir dir;
  const fs::path fifo = dir.path() / "fifo.json";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. Without the
  // FIFO the case would prove nothing, hence the ASSERT.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "dir.json");
  // One byte over the bound, though it would parse.
  const std::string large = "{}" + std::string(kMaxViewFileBytes - 1, ' ');
  struct Case {
    const char* name;
    fs::path path;
    // A missing file expects 0, since a first start is normal and deserves no warning.
    std::size_t warned;
  };
  const std::vector<Case> cases = {
      {"missing: the first run", dir.path() / "none.json", 0},
      {"a directory", dir.path() / "dir.json", 1},
      {"a FIFO without a writer", fifo, 1},
      {"above the size bound", dir.write("large.json", large), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    // On a thread of its own, so that a load that blocks fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<ViewPreferences>>();
    auto loaded = done->get_future();
    // The thread owns a copy of the path and a share of the promise, because a blocked load would
    // outlive this loop and its locals. It is detached because joining it would wait for that same
    // load.
    std::thread([done, path = c.path] { done->set_value(load_view_preferences(path)); }).detach();
    // Has to be an ASSERT: after a timeout, get() below would wait without limit.
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(loaded.get(), ViewPreferences{});
    // The promise is fulfilled after the load returns, so its warnings have been logged by now.
    EXPECT_EQ(warnings(capture), c.warned);
  }
}

TEST(ViewPreferencesFile, SavedFileReadsBackAndLeavesAnUnknownPositionOut) {
  test_support::TempDir dir;
  // Neither "new" nor "dir" exists yet, so the first save has to create both.
  const fs::path path = dir.path() / "new" / "dir" / "ladderline-view.json";
  const std::vector<ViewPreferences> cases = {
      with([](ViewPreferences& p) {
        p.window = {1.1, 1024, 700, WindowPosition{-1920, 35}, false};
        p.palette = "blue-orange";
        p.ladder = "compact";
        p.large_trade = 10'000;
      }),
      with([](ViewPreferences& p) { p.window.maximized = true; }),
  };
  // The second round saves over the file of the first, so values left from the old content would
  // show up in the comparison.
  for (const auto& prefs : cases) {
    SCOPED_TRACE(encode_view_preferences(prefs));
    ASSERT_TRUE(save_view_preferences(prefs, path).has_value());
    // Also an unknown position: written as 0,0 it would come back as a place.
    EXPECT_EQ(load_view_preferences(path), prefs);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's own file
  }
  // Pins the exact text: member order, indentation, the final newline, and 1.1 written in its
  // short form.
  EXPECT_EQ(encode_view_preferences(cases[0]),
            "{\n  \"zoom\": 1.1,\n  \"width\": 1024,\n  \"height\": 700,\n  \"x\": -1920,\n"
            "  \"y\": 35,\n  \"maximized\": false,\n  \"palette\": \"blue-orange\",\n"
            "  \"ladder\": \"compact\",\n  \"large_trade\": 10000\n}\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ViewPreferencesFile, LivesBesideTheSettingsFileUnderHome) {
  {
    // The inner block ends this temporary home before HOME is removed below.
    test_support::TempHome home;
    EXPECT_EQ(view_preferences_path(),
              home.path() / ".config" / "tidewell" / "ladderline-view.json");
    // Ties the two paths together, so that moving one file without the other fails here.
    EXPECT_EQ(view_preferences_path()->parent_path(), config_path()->parent_path());
  }
  test_support::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(view_preferences_path(), std::nullopt);
}

TEST(ViewPreferencesStore, KeepsWindowAndPaletteApartAndSavesTheNewest) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "view.json";
  ASSERT_TRUE(
      save_view_preferences(with([](ViewPreferences& p) { p.palette = "blue-orange"; }), path));
  // No load call follows: the constructor alone has to pick up the palette saved above.
  ViewPreferencesStore store(path);
  EXPECT_EQ(store.get().palette, "blue-orange");

  // A refused name answers false and leaves the held value as it was.
  EXPECT_FALSE(store.set_palette("purple"));
  EXPECT_EQ(store.get().palette, "blue-orange");
  EXPECT_FALSE(store.set_ladder("dense"));
  // Set once before the threads start; it must survive all their saves and is checked at the end.
  EXPECT_TRUE(store.set_ladder("compact"));

  // The window (GTK thread) and the palette (runtime threads) change and save at once; neither
  // undoes the other, and the file ends with what the store holds.
  constexpr int kRounds = 50;
  std::thread window([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Sizes start at the minimums, 500 and 300, so loading does not clamp them. The last round
      // leaves 549 by 349 at position 49,49.
      store.set_window({1.0, 500 + i, 300 + i, WindowPosition{i, i}, false});
      // Inside a lambda a failed ASSERT leaves just this thread's function; the joins below still
      // run.
      ASSERT_TRUE(store.save());
    }
  });
  std::thread palette([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Even rounds set "standard" and odd ones "blue-orange". The last round is 49, so
      // "blue-orange" remains; an odd kRounds would end on "standard" and break the expectation
      // below.
      ASSERT_TRUE(store.set_palette(i % 2 == 0 ? "standard" : "blue-orange"));
      ASSERT_TRUE(store.save());
    }
  });
  window.join();
  palette.join();
  const ViewPreferences last = with([](ViewPreferences& p) {
    p.window = {1.0, 500 + kRounds - 1, 300 + kRounds - 1, WindowPosition{kRounds - 1, kRounds - 1},
                false};
    p.palette = "blue-orange";
    p.ladder = "compact";
  });
  EXPECT_EQ(store.get(), last);
  // Fails if a slower save put an older state over a newer one, even when memory is right.
  EXPECT_EQ(load_view_preferences(path), last);
}

TEST(ViewPreferencesStore, WithoutAPathNothingIsWritten) {
  // A temporary home makes a stray write to the default location visible to the is_empty check at
  // the end.
  test_support::TempHome home;
  ViewPreferencesStore store(std::nullopt);
  ASSERT_TRUE(store.set_palette("blue-orange"));
  // Having nowhere to write counts as success, so callers need no special case.
  EXPECT_TRUE(store.save());
  EXPECT_EQ(store.get().palette, "blue-orange");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace ladderline::gui
