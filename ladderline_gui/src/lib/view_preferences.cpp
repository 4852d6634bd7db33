/*
 * Keeps the window layout and the page's display choices in one small JSON file and, while the
 * program runs, in memory. File bytes pass through a parser that repairs or defaults each bad
 * member by itself and refuses only a text that is not a JSON object. The store loads once, when
 * constructed; its setters change memory alone, so nothing reaches the disk until a save. One lock
 * guards the values, a second one queues the writers and is taken first.
 */
#include "view_preferences.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ladderline/log.hpp"
#include "settings_file.hpp"

namespace ladderline::gui {
namespace {

using nlohmann::json;

constexpr const char* kFileName = "ladderline-view.json";

spdlog::logger& logger() {
  return log::logger("ladderline_gui::view");
}

// The member as a finite number; none when absent or anything else.
std::optional<double> number(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A finite number out of range moves to the nearer bound, while a missing or non-numeric member
// takes the fallback: a zoom of 5 gives 3, a zoom of "5" gives 1.
double number_in(const json& doc, const char* key, double lo, double hi, double fallback) {
  const auto value = number(doc, key);
  return value ? std::clamp(*value, lo, hi) : fallback;
}

// Halves round away from zero, so 760.5 gives 761. Callers bound the value first, as the cast
// cannot hold every double.
int whole(double value) {
  return static_cast<int>(std::lround(value));
}

// Tests the magnitude, since a screen left of or above the main one has negative coordinates.
bool is_coordinate(std::optional<double> value) {
  return value && std::abs(*value) <= kMaxWindowCoordinate;
}

// A string member the page knows by name (`known`); anything else leaves `out` as it was.
void name_in(const json& doc, const char* key, bool (*known)(std::string_view), std::string& out) {
  const auto it = doc.find(key);
  // The type test must come first: get_ref throws on a value that is not a string.
  if (it != doc.end() && it->is_string() && known(it->get_ref<const std::string&>())) {
    out = it->get<std::string>();
  }
}

}  // namespace

// Used by both the parser and the setter, so a name accepted in memory is also accepted when the
// file is read back.
bool is_ladder(std::string_view name) {
  return name == kVenuesLadder || name == kCompactLadder;
}

bool is_palette(std::string_view name) {
  return name == kStandardPalette || name == kBlueOrangePalette;
}

std::expected<ViewPreferences, std::string> parse_view_preferences(std::string_view bytes) {
  // The parser would stop at a NUL byte and ignore the rest; JSON text never holds one.
  const json doc = bytes.find('\0') == std::string_view::npos
                       ? json::parse(bytes, nullptr, /*allow_exceptions=*/false)
                       : json(json::value_t::discarded);
  // A discarded value is not an object either, so this one test covers bad syntax, a NUL byte and
  // valid JSON of another kind, such as an array.
  if (!doc.is_object()) return std::unexpected(std::string("is not one JSON object"));

  ViewPreferences out;
  WindowView& window = out.window;
  window.zoom = number_in(doc, "zoom", kMinZoom, kMaxZoom, kDefaultZoom);
  window.width =
      whole(number_in(doc, "width", kMinWindowWidth, kMaxWindowSide, kDefaultWindowWidth));
  window.height =
      whole(number_in(doc, "height", kMinWindowHeight, kMaxWindowSide, kDefaultWindowHeight));
  // A place off every possible screen is no place, not one to move to the edge: the window
  // manager chooses then.
  const auto x = number(doc, "x");
  const auto y = number(doc, "y");
  // Both coordinates must pass; with only x in the file the position stays none.
  if (is_coordinate(x) && is_coordinate(y)) window.position = WindowPosition{whole(*x), whole(*y)};
  if (const auto it = doc.find("maximized"); it != doc.end() && it->is_boolean()) {
    window.maximized = it->get<bool>();
  }
  name_in(doc, "palette", is_palette, out.palette);
  name_in(doc, "ladder", is_ladder, out.ladder);
  // Fractions are cut after the clamp: 250.9 gives 250 and -3 gives 0.
  out.large_trade = static_cast<std::int64_t>(
      std::floor(number_in(doc, "large_trade", 0, double(kMaxLargeTradeSize), 0)));
  return out;
}

// The keys must match those the parser reads. Without a position x and y are left out, which reads
// back as none.
std::string encode_view_preferences(const ViewPreferences& prefs) {
  const WindowView& window = prefs.window;
  nlohmann::ordered_json doc = {
      {"zoom", window.zoom},
      {"width", window.width},
      {"height", window.height},
  };
  if (window.position) {
    doc["x"] = window.position->x;
    doc["y"] = window.position->y;
  }
  doc["maximized"] = window.maximized;
  doc["palette"] = prefs.palette;
  doc["ladder"] = prefs.ladder;
  doc["large_trade"] = prefs.large_trade;
  return doc.dump(2) + '\n';
}

std::optional<std::filesystem::path> view_preferences_path() {
  auto path = config_path();
  if (!path) return std::nullopt;
  return path->parent_path() / kFileName;
}

ViewPreferences load_view_preferences(const std::filesystem::path& path) {
  // `flaw` completes the log sentence, so the parser's error text is worded to fit after the file
  // name.
  const auto refuse = [&](std::string_view flaw) {
    logger().warn("View preferences file {:?} {}, using the defaults", path.string(), flaw);
    return ViewPreferences{};
  };
  const auto bytes = read_small_file(path, kMaxViewFileBytes);
  if (!bytes) {
    switch (bytes.error()) {
      case SmallFileRefusal::Missing:
        return ViewPreferences{};  // the first run
      case SmallFileRefusal::Unreadable:
        return refuse("cannot be read");
      case SmallFileRefusal::NotRegular:
        return refuse("is not a regular file");
      case SmallFileRefusal::TooLarge:
        return refuse(fmt::format("is larger than {} bytes", kMaxViewFileBytes));
    }
    // Reached only by an error value outside the cases above.
    return refuse("cannot be read");
  }
  auto prefs = parse_view_preferences(*bytes);
  if (!prefs) return refuse(prefs.error());
  return *std::move(prefs);
}

std::expected<void, std::string> save_view_preferences(const ViewPreferences& prefs,
                                                       const std::filesystem::path& path) {
  return replace_file(path, encode_view_preferences(prefs));
}

// `prefs_` is loaded from the member, as the parameter has been moved from by then; `path_` must
// therefore stay declared before `prefs_`.
ViewPreferencesStore::ViewPreferencesStore(std::optional<std::filesystem::path> path)
    : path_(std::move(path)), prefs_(path_ ? load_view_preferences(*path_) : ViewPreferences{}) {}

ViewPreferences ViewPreferencesStore::get() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

void ViewPreferencesStore::set_window(const WindowView& window) {
  std::lock_guard lock(mutex_);
  prefs_.window = window;
}

bool ViewPreferencesStore::set_palette(std::string_view palette) {
  if (!is_palette(palette)) return false;
  std::lock_guard lock(mutex_);
  prefs_.palette = palette;
  return true;
}

bool ViewPreferencesStore::set_ladder(std::string_view ladder) {
  if (!is_ladder(ladder)) return false;
  std::lock_guard lock(mutex_);
  prefs_.ladder = ladder;
  return true;
}

// Unlike the parser, refuses a size out of range instead of clamping it; 0 and the maximum are
// both accepted.
bool ViewPreferencesStore::set_large_trade(std::int64_t size) {
  if (size < 0 || size > kMaxLargeTradeSize) return false;
  std::lock_guard lock(mutex_);
  prefs_.large_trade = size;
  return true;
}

// Without a path there is nothing to write and that counts as success. The values' lock is held
// only for the copy, so setters do not wait for the disk.
std::expected<void, std::string> ViewPreferencesStore::save() {
  if (!path_) return {};
  std::lock_guard writing(save_mutex_);
  // Taken inside the writer's lock: a save that waited writes what is current now, never an
  // older picture than the save before it wrote.
  return save_view_preferences(get(), *path_);
}

}  // namespace ladderline::gui
