// The window as the user leaves it, remembered from one run to the next. Plain values: the
// shell reports them and the program stores them.
#pragma once

#include <optional>

namespace ladderline::gui {

inline constexpr double kDefaultZoom = 1.0;
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;
inline constexpr int kDefaultWindowWidth = 760;
inline constexpr int kDefaultWindowHeight = 450;
inline constexpr int kMinWindowWidth = 500;
inline constexpr int kMinWindowHeight = 300;

struct WindowPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

struct WindowView {
  double zoom = kDefaultZoom;  // the view's zoom level, 1 = 100 %
  // The size when not maximized, without the window manager's frame.
  int width = kDefaultWindowWidth;
  int height = kDefaultWindowHeight;
  std::optional<WindowPosition> position;  // none until the window has been placed
  bool maximized = false;
  friend bool operator==(const WindowView&, const WindowView&) = default;
};

}  // namespace ladderline::gui
