// The support library itself: what the other tests lean on when they wait for a port or rely
// on a clean environment.
#include "test_support/sim_process.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"

namespace ladderline::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SimProcess, PortsComeFromTheLinesBeforeAnyOther) {
  struct Case {
    const char* script;
    std::optional<unsigned short> ws, quic;
  };
  // A port counts only while no other line has come before it: in the second case the log line
  // hides quic_port=4101. 70000 is above the 65535 an unsigned short can hold, and 12x has
  // trailing text, so both give no port.
  const Case cases[] = {
      {"echo ws_port=4100; echo quic_port=4101; echo log line; exec sleep 30", 4100, 4101},
      {"echo ws_port=4100; echo a log line; echo quic_port=4101; exec sleep 30", 4100,
       std::nullopt},
      {"echo error: no such file; echo ws_port=4100; exec sleep 30", std::nullopt, std::nullopt},
      {"echo ws_port=70000", std::nullopt, std::nullopt},
      {"echo ws_port=12x", std::nullopt, std::nullopt},
      {"exit 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A stand-in for the simulator; `exec` leaves one process for the stop signal.
    SimProcess process("/bin/sh", {"-c", c.script});
    // Every case is decided by the output or its end, long before this bound.
    EXPECT_EQ(process.port(60s), c.ws);
    EXPECT_EQ(process.quic_port(60s), c.quic);
  }
}

TEST(SimProcess, OutputIsCollectedAndWaitedFor) {
  SimProcess process("/bin/sh", {"-c", "echo ws_port=1; echo to stderr >&2; exec sleep 30"});
  // Waiting for the last line first makes the exact comparison below free of a race with the
  // shell; it also shows that stderr lands in the same text as stdout.
  EXPECT_TRUE(process.wait_for_output("to stderr", 60s));
  EXPECT_EQ(process.output(), "ws_port=1\nto stderr\n");

  SimProcess ended("/bin/sh", {"-c", "echo bye"});
  // The shell exits without printing the text, so the wait has to end in false, with the earlier
  // output still readable.
  EXPECT_FALSE(ended.wait_for_output("never printed", 60s));
  EXPECT_EQ(ended.output(), "bye\n");

  // A program that cannot be started shows up as a missing port, not as an exception from the
  // constructor.
  SimProcess missing("/nonexistent/program", {});
  EXPECT_EQ(missing.port(60s), std::nullopt);
}

TEST(ScopedEnv, RestoresTheEarlierValueOrItsAbsence) {
  const char* kName = "LADDERLINE_TEST_SUPPORT_VAR";
  using Value = std::optional<std::string>;
  // Covers all four pairs of set and unset, where an empty optional means the variable is absent,
  // which differs from an empty string.
  for (const Value& earlier : {Value("before"), Value()}) {
    for (const Value& value : {Value("during"), Value()}) {
      if (earlier) {
        ::setenv(kName, earlier->c_str(), 1);
      } else {
        ::unsetenv(kName);
      }
      {
        ScopedEnv env(kName, value);
        const char* now = std::getenv(kName);
        // getenv returns null for an absent variable, and a std::string must not be built from
        // null, hence the check.
        EXPECT_EQ(now ? Value(now) : std::nullopt, value);
      }
      const char* after = std::getenv(kName);
      EXPECT_EQ(after ? Value(after) : std::nullopt, earlier);
    }
  }
  ::unsetenv(kName);
}

TEST(TempDir, GoesWithEverythingInItEvenWhenPermissionsWereTaken) {
  fs::path kept;
  {
    TempDir dir("test-support");
    kept = dir.path();
    EXPECT_EQ(dir.write("a.txt", "text"), kept / "a.txt");
    fs::create_directories(kept / "locked" / "inner");
    dir.write("locked/inner/b.txt", "b");
    // Without the execute bit the entries under locked cannot be reached, and without the write
    // bit on the top directory nothing in it can be unlinked. Removal therefore has to restore
    // permissions on the way down.
    fs::permissions(kept / "locked", fs::perms::owner_read);
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempHome, PointsHomeAtAFreshDirectoryUntilItGoes) {
  // Gives HOME a known value, so the check after the block does not depend on the machine running
  // the test.
  ScopedEnv home("HOME", "/home/the-developer");
  fs::path scratch;
  {
    TempHome temp;
    scratch = temp.path();
    EXPECT_EQ(std::getenv("HOME"), scratch.string());
    EXPECT_TRUE(fs::is_directory(scratch));
  }
  // Both sides are C strings here, so EXPECT_EQ would compare pointers instead of text.
  EXPECT_STREQ(std::getenv("HOME"), "/home/the-developer");
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace ladderline::test_support
