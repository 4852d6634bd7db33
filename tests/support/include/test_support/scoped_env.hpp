// Scratch directories and environment overrides that undo themselves, so that no test leaves a
// file behind or changes what the next one sees (HOME, SSL_CERT_FILE, ...).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ladderline::test_support {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes (also when a test took its permissions away).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ladderline-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to the file `name` in the directory; returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, for an empty optional, removes) one environment variable; the earlier value or its
// absence comes back when the object goes. Not for use from several threads at once.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// HOME pointed at a fresh scratch directory: what the program writes under HOME stays out of
// the developer's real files and is gone after the test.
class TempHome {
 public:
  TempHome() : dir_("ladderline-home"), home_("HOME", dir_.path().string()) {}

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

}  // namespace ladderline::test_support
