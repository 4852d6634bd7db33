// The saved connection settings: ~/.config/tidewell/ladderline-gui.json.
//
// Loading is strict and silent: any flaw makes the whole file count as absent. Saving writes
// through a private temporary file and a rename, so readers and overlapping saves only ever
// see one complete record.
#pragma once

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

[[nodiscard]] std::optional<SavedSettings> load_settings_file();

// Writes all four values; an absent location is success without writing. Errors read
// "<OS description> (os error N)". Blocking file-system calls.
[[nodiscard]] std::expected<void, std::string> save_settings_file(const SavedSettings& s);

// Same, at an explicit path (tests).
[[nodiscard]] std::expected<void, std::string> save_settings_file(
    const SavedSettings& s, const std::filesystem::path& path);

}  // namespace ladderline::gui
