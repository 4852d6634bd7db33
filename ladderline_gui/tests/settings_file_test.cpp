/*
 * Checks how the saved settings are parsed, encoded, located, loaded and stored. The parsing and
 * encoding tests work on plain strings; the others use a home directory of their own, so that real
 * files, modes and errors are involved. A save must leave a complete record with mode 0600, even
 * when several threads save at once. A load gives a record or nothing, and must return promptly
 * whatever sits at the path.
 */
#include "settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ladderline/log.hpp"
#include "test_support/scoped_env.hpp"

namespace ladderline::gui {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string rather than an error; the
// reader thread in the overlapping-saves test relies on this before the first save lands.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. If
// stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class ScratchHome : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / ".config" / "tidewell" / "ladderline-gui.json"; }

  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  test_support::TempHome home_;
  const fs::path dir_ = home_.path();
};

TEST(ParseSettings, FileContentsGiveRecordOrNone) {
  const SavedSettings all{"wss://r/x", "k", "quic", "quic://h:1"};
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<SavedSettings> expected;
  };
  // std::nullopt means the whole text is refused, while SavedSettings{} means it was accepted with
  // nothing set. One bad known key spoils the record, and so does a repeated one, but unknown keys
  // are ignored even when repeated. An array fills the fields in declaration order, so ["a",null]
  // sets the remote alone. The NUL rows give their length explicitly, because a plain literal
  // would end at the NUL: 14 bytes of object, the NUL and "{}" make 17.
  const std::vector<Case> cases = {
      {"all four", R"({"remote":"wss://r/x","api_key":"k","protocol":"quic","quic_url":"quic://h:1"})", all},
      {"any order and white space",
       " \n{\"quic_url\":\"quic://h:1\", \"protocol\":\"quic\",\t\"api_key\":\"k\",\"remote\":\"wss://r/x\"}\r\n",
       all},
      {"empty object", "{}", SavedSettings{}},
      {"nulls count as absent", R"({"remote":null,"api_key":null})", SavedSettings{}},
      {"empty strings are values", R"({"remote":"","api_key":""})", SavedSettings{"", "", {}, {}}},
      {"extra keys ignored", R"({"comment":{"a":[1,2]},"remote":"x","comment2":7})",
       SavedSettings{"x", {}, {}, {}}},
      {"unknown key twice is tolerated", R"({"c":1,"c":2,"protocol":"ws"})",
       SavedSettings{{}, {}, "ws", {}}},
      {"non-ASCII text", "{\"api_key\":\"cl\xC3\xA9\"}", SavedSettings{{}, "cl\xC3\xA9", {}, {}}},
      {"array of two", R"(["a",null])", SavedSettings{"a", {}, {}, {}}},
      {"array of four", R"(["a","b","c","d"])", SavedSettings{"a", "b", "c", "d"}},
      {"array of one", R"(["a"])", std::nullopt},
      {"array of five", R"(["a","b","c","d","e"])", std::nullopt},
      {"array with a number", R"(["a",1])", std::nullopt},
      {"numeric protocol", R"({"protocol":1})", std::nullopt},
      {"boolean key", R"({"api_key":true})", std::nullopt},
      {"duplicate known key", R"({"remote":"a","remote":"b"})", std::nullopt},
      {"trailing text", R"({} x)", std::nullopt},
      {"two values", R"({}{})", std::nullopt},
      {"not JSON", "remote=x", std::nullopt},
      {"empty file", "", std::nullopt},
      {"a string", R"("x")", std::nullopt},
      {"not UTF-8", "{\"remote\":\"\xFF\"}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"NUL and text after the value", std::string("{\"remote\":\"x\"}\0{}", 17), std::nullopt},
      {"NUL after the value", std::string("{}\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_settings(c.bytes), c.expected);
  }
}

TEST(EncodeSettings, ExactBytes) {
  // An absent value is written as null, quotes inside a value are escaped, and no newline follows
  // the closing brace.
  const auto bytes = encode_settings({"wss://h/api?a=1", std::nullopt, "ws", "quic://\"q\":4433"});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"remote\": \"wss://h/api?a=1\",\n"
            "  \"api_key\": null,\n"
            "  \"protocol\": \"ws\",\n"
            "  \"quic_url\": \"quic://\\\"q\\\":4433\"\n"
            "}");
  EXPECT_EQ(*encode_settings({"\xC3\xA9\x01", "k\\", "", ""}),
            "{\n  \"remote\": \"\xC3\xA9\\u0001\",\n  \"api_key\": \"k\\\\\",\n"
            "  \"protocol\": \"\",\n  \"quic_url\": \"\"\n}");
}

TEST_F(ScratchHome, ConfigPathFollowsHome) {
  EXPECT_EQ(config_path(), file());
  // An empty HOME still counts as set and gives a path relative to the working directory. A HOME
  // that is not UTF-8, or is not set at all, gives no path.
  setenv("HOME", "", 1);
  EXPECT_EQ(config_path(), fs::path(".config/tidewell/ladderline-gui.json"));
  setenv("HOME", "/tmp/\xFF", 1);
  EXPECT_EQ(config_path(), std::nullopt);
  unsetenv("HOME");
  EXPECT_EQ(config_path(), std::nullopt);
  EXPECT_EQ(load_settings_file(), std::nullopt);
  EXPECT_TRUE(save_settings_file({"a", "b", "c", "d"}).has_value());  // nowhere to write: success
}

TEST_F(ScratchHome, SaveCreatesDirectoriesAndLoadReadsItBack) {
  const SavedSettings s{"ws://127.0.0.1:9/api/ws/l2", "secret", "quic", "quic://127.0.0.1:4433"};
  ASSERT_TRUE(save_settings_file(s).has_value());
  // The record holds the API key in plain text, so the owner alone may read the file.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(load_settings_file(), s);
  EXPECT_EQ(read_file(file()), *encode_settings(s));
  // Nothing else is left in the directory (no stray temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(ScratchHome, SaveTightensAnExistingWideFile) {
  fs::create_directories(file().parent_path());
  { std::ofstream(file()) << "{}"; }
  // Set explicitly because the umask decides the mode of a newly created file. The ASSERT below
  // confirms the wide mode, without which the test would prove nothing.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_EQ(mode_of(file()), 0644u);
  ASSERT_TRUE(save_settings_file({"a", std::nullopt, "ws", "q"}).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(load_settings_file(), (SavedSettings{"a", std::nullopt, "ws", "q"}));
}

TEST_F(ScratchHome, UnwritableDirectoryGivesOsErrorText) {
  if (::geteuid() == 0) {
    // root ignores permission bits: make the parent a file instead so creation fails.
    fs::create_directories(dir_ / ".config");
    { std::ofstream(dir_ / ".config" / "tidewell") << "not a directory"; }
  } else {
    fs::create_directories(dir_ / ".config");
    // Without write permission on .config, the missing directory below it cannot be created.
    fs::permissions(dir_ / ".config", fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto saved = save_settings_file({"a", "b", "c", "d"});
  ASSERT_FALSE(saved.has_value());
  // Which text appears depends on the branch taken above and on the step that fails: a file in the
  // directory's place gives error 17 or 20, the missing write permission gives 13.
  EXPECT_TRUE(saved.error() == "File exists (os error 17)" ||
              saved.error() == "Permission denied (os error 13)" ||
              saved.error() == "Not a directory (os error 20)")
      << saved.error();
}

// What is found at the settings path decides what start-up gets; whatever it is, the load
// returns at once (a FIFO without a writer or an endless device must not hold up start-up).
TEST_F(ScratchHome, LoadTakesOnlyASmallRegularFile) {
  const SavedSettings record{"wss://r/x", "k", "quic", "quic://h:1"};
  const std::string json = *encode_settings(record);
  // The record's JSON padded with white space to exactly `size` bytes: still valid.
  const auto json_of_size = [&](std::size_t size) {
    // Grows the text with trailing blanks, which JSON allows. A size below the record's own length
    // would cut it instead.
    std::string bytes = json;
    bytes.resize(size, ' ');
    return bytes;
  };
  const auto write = [](const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the load starts.
    std::ofstream(path, std::ios::binary) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // creates whatever sits at the path
    std::optional<SavedSettings> expected;
    const char* warning;  // the one WARN line expected, or nullptr for none
  };
  // The bound is inclusive: 65536 bytes load, 65537 do not. Links are followed and judged by their
  // target, so one to a regular file loads and one to /dev/zero is refused. A missing file and
  // invalid contents also give no record, but here without a WARN line.
  const std::vector<Case> cases = {
      {"regular file", [&](const fs::path& p) { write(p, json); }, record, nullptr},
      {"symlink to a regular file",
       [&](const fs::path& p) {
         write(p.parent_path() / "elsewhere.json", json);
         fs::create_symlink("elsewhere.json", p);
       },
       record, nullptr},
      {"exactly the size bound",
       [&](const fs::path& p) { write(p, json_of_size(kMaxSettingsFileBytes)); }, record, nullptr},
      {"one byte over the bound",
       [&](const fs::path& p) { write(p, json_of_size(kMaxSettingsFileBytes + 1)); }, std::nullopt,
       "is larger than 65536 bytes, using the defaults"},
      {"20 MiB", [&](const fs::path& p) { write(p, json_of_size(20 << 20)); }, std::nullopt,
       "is larger than 65536 bytes, using the defaults"},
      {"missing", [](const fs::path&) {}, std::nullopt, nullptr},
      {"invalid contents", [&](const fs::path& p) { write(p, "{\"protocol\":1}"); }, std::nullopt,
       nullptr},
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::nullopt, "is not a regular file, using the defaults"},
      {"endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       std::nullopt, "is not a regular file, using the defaults"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
       "is not a regular file, using the defaults"},
  };
  fs::create_directories(file().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, such as a FIFO or elsewhere.json. A symlink is
    // removed itself, not its target.
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    c.make(file());
    // Made anew for each case and before the load starts, so the lines belong to this case.
    log::ScopedCapture capture;
    // On a thread of its own, so that a load that blocks fails the test instead of hanging it;
    // such a thread is left behind, blocked.
    auto done = std::make_shared<std::promise<std::optional<SavedSettings>>>();
    auto loaded = done->get_future();
    // The thread holds its own share of the promise. If the ASSERT below returns while the load is
    // still blocked, the promise outlives this function and the thread does not write to a dead
    // object.
    std::thread([done] { done->set_value(load_settings_file()); }).detach();
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "loading blocked";
    EXPECT_EQ(loaded.get(), c.expected);
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
      // Lines of other levels may appear and are not counted.
      if (line.find(" WARN ") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_EQ(warnings.size(), c.warning != nullptr ? 1u : 0u)
        << ::testing::PrintToString(warnings);
    // The size is tested again because the EXPECT_EQ above does not stop the test, and warnings[0]
    // needs an element.
    if (c.warning != nullptr && warnings.size() == 1) {
      EXPECT_NE(warnings[0].find(file().string()), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(ScratchHome, OverlappingSavesLeaveOneCompleteRecord) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::vector<SavedSettings> records;
  // Record 0 has a remote of 10 letters and an empty quic_url; record 7 has 269 letters and 77.
  // The list is complete before the threads start and is then just read, so it needs no lock.
  for (int i = 0; i < kWriters; ++i) {
    // Different lengths, so a torn write would show as a mixed or truncated record.
    records.push_back({std::string(10 + i * 37, static_cast<char>('a' + i)), std::to_string(i),
                       "ws", std::string(i * 11, 'q')});
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value, because the loop variable changes while the thread runs.
    writers.emplace_back([&, i] {
      // ASSERT_TRUE returns from this lambda alone: the failing writer stops, the others go on,
      // and the test is still marked as failed.
      for (int r = 0; r < kRounds; ++r) ASSERT_TRUE(save_settings_file(records[i]).has_value());
    });
  }
  // Reads while the saves are under way, so each save must appear as a whole: the reader may see
  // an old or a new record, never part of one.
  std::thread reader([&] {
    for (int r = 0; r < kRounds * 4; ++r) {
      const auto bytes = read_file(file());
      if (bytes.empty()) continue;  // not yet written
      const auto loaded = parse_settings(bytes);
      ASSERT_TRUE(loaded.has_value()) << bytes;
      EXPECT_NE(std::find(records.begin(), records.end(), *loaded), records.end());
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  // All writers are done by now. Which record won is not fixed, so any of the eight will do.
  const auto final_record = load_settings_file();
  ASSERT_TRUE(final_record.has_value());
  EXPECT_NE(std::find(records.begin(), records.end(), *final_record), records.end());
  EXPECT_EQ(mode_of(file()), 0600u);
}

}  // namespace
}  // namespace ladderline::gui
