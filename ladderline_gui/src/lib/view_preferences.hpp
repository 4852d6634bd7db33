// How the user left the window: ~/.config/tidewell/ladderline-view.json, beside the settings file
// and apart from it (zoom, window size and place, palette, ladder layout, the tape's large-trade
// size).
//
// The file is the user's to edit and may hold anything: loading never fails. A value of the
// wrong type counts as absent, a number out of range is brought into it, and a file that is not
// a JSON object (or not a small regular file) gives the defaults with one WARN line. Saving
// replaces the file through a temporary file and a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/window_view.hpp"

namespace ladderline::gui {

// Larger than any screen in use (two 8K monitors side by side); a bigger figure is a broken
// file, and GTK would try to allocate a surface that size.
inline constexpr int kMaxWindowSide = 16384;
// X11 keeps window coordinates in 16 signed bits.
inline constexpr int kMaxWindowCoordinate = 32767;

inline constexpr std::string_view kStandardPalette = "standard";
inline constexpr std::string_view kBlueOrangePalette = "blue-orange";

// The ladder with a row per venue at each price, or one row per price.
inline constexpr std::string_view kVenuesLadder = "venues";
inline constexpr std::string_view kCompactLadder = "compact";

// The tape marks trades of at least this many shares (0: none). Far above any print a relay
// sends; a larger figure is a broken file or command.
inline constexpr std::int64_t kMaxLargeTradeSize = 1'000'000'000;

// The file holds a handful of short members; anything this large is not one.
inline constexpr std::size_t kMaxViewFileBytes = 16 * 1024;

struct ViewPreferences {
  WindowView window;
  std::string palette{kStandardPalette};
  std::string ladder{kVenuesLadder};
  std::int64_t large_trade = 0;  // shares; 0: no trade is marked
  friend bool operator==(const ViewPreferences&, const ViewPreferences&) = default;
};

// Whether the page knows the palette by this name.
[[nodiscard]] bool is_palette(std::string_view name);
// Whether the page knows the ladder layout by this name.
[[nodiscard]] bool is_ladder(std::string_view name);

// The file's bytes as preferences (see above); the error names why the whole file was refused.
[[nodiscard]] std::expected<ViewPreferences, std::string> parse_view_preferences(
    std::string_view bytes);

// The exact bytes `save_view_preferences` writes: one JSON object, the position left out when
// unknown.
[[nodiscard]] std::string encode_view_preferences(const ViewPreferences& prefs);

// $HOME/.config/tidewell/ladderline-view.json; none when HOME is unset or not UTF-8.
[[nodiscard]] std::optional<std::filesystem::path> view_preferences_path();

// The file's preferences, or the defaults: a missing file silently, a broken one with one WARN
// line naming the file and the flaw.
[[nodiscard]] ViewPreferences load_view_preferences(const std::filesystem::path& path);

[[nodiscard]] std::expected<void, std::string> save_view_preferences(
    const ViewPreferences& prefs, const std::filesystem::path& path);

// The one copy of the preferences in a running program, shared by the window (GTK thread) and
// the commands (runtime threads). Every member is thread-safe; saves are made one at a time and
// each writes what is current when it starts, so the last save leaves the newest state.
class ViewPreferencesStore {
 public:
  // Without a path nothing is read or written.
  explicit ViewPreferencesStore(std::optional<std::filesystem::path> path);

  [[nodiscard]] ViewPreferences get() const;

  void set_window(const WindowView& window);
  // Stores a palette `is_palette` accepts; false for any other.
  [[nodiscard]] bool set_palette(std::string_view palette);
  // Stores a ladder layout `is_ladder` accepts; false for any other.
  [[nodiscard]] bool set_ladder(std::string_view ladder);

  // Stores a large-trade size from 0 to `kMaxLargeTradeSize`; false for any other.
  [[nodiscard]] bool set_large_trade(std::int64_t size);

  // Writes the current preferences; without a path, success at once. Blocking file-system
  // calls, errors as `replace_file` gives them.
  [[nodiscard]] std::expected<void, std::string> save();

 private:
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;  // guards prefs_
  ViewPreferences prefs_;
  std::mutex save_mutex_;  // one writer of the file at a time
};

}  // namespace ladderline::gui
