// The saved connection settings: ~/.config/tidewell/ladderline-gui.json.
//
// Loading is strict: any flaw makes the whole file count as absent, silently for a flaw in its
// contents; a path that is not a small regular file is logged. Saving writes through a private
// temporary file and a rename, so readers and overlapping saves only ever see one complete
// record.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ladderline::gui {

struct SavedSettings {
  std::optional<std::string> remote;
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;

  friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// $HOME/.config/tidewell/ladderline-gui.json; none when HOME is unset or not UTF-8.
// An empty HOME gives a path relative to the working directory.
[[nodiscard]] std::optional<std::filesystem::path> config_path();

// Parses the file's bytes: one JSON object (or array of 2–4 values) of strings or nulls.
[[nodiscard]] std::optional<SavedSettings> parse_settings(std::string_view bytes);

// The exact bytes `save_settings_file` writes.
[[nodiscard]] std::expected<std::string, std::string> encode_settings(const SavedSettings& s);

// A settings file holds four short strings: well under a kilobyte even with long URLs and a
// long key. Anything beyond this is not a settings file, and reading it whole on the main
// thread before the window opens would only delay start-up and cost memory.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

// The file at `config_path()`, or none. Beside the silent failures (missing, unreadable,
// invalid), a path that is not a regular file (a FIFO, a device, a directory) and a file above
// kMaxSettingsFileBytes count as absent too, with a WARN line each. Never blocks on the file.
[[nodiscard]] std::optional<SavedSettings> load_settings_file();

// Same, at an explicit path (tests).
[[nodiscard]] std::optional<SavedSettings> load_settings_file(const std::filesystem::path& path);

// Writes all four values; an absent location is success without writing. Errors read
// "<OS description> (os error N)". Blocking file-system calls.
[[nodiscard]] std::expected<void, std::string> save_settings_file(const SavedSettings& s);

// Same, at an explicit path (tests).
[[nodiscard]] std::expected<void, std::string> save_settings_file(
    const SavedSettings& s, const std::filesystem::path& path);

// --- The file handling shared with the other small files beside it ---

// Why `read_small_file` gave no bytes.
enum class SmallFileRefusal { Missing, Unreadable, NotRegular, TooLarge };

// The whole of a regular file of at most `max_bytes`. Never blocks on a FIFO or a device.
[[nodiscard]] std::expected<std::string, SmallFileRefusal> read_small_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file with `bytes` (mode 0600) through a private temporary file beside it and a
// rename, creating the directory first: readers and overlapping writers only ever see one
// complete file. Errors read "<OS description> (os error N)". Blocking file-system calls.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                            std::string_view bytes);

}  // namespace ladderline::gui
