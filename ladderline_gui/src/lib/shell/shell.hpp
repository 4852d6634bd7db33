// What the backend needs of the window side: events to the page and window operations.
//
// Every member may be called from any runtime thread. Implementations carry the work to the
// GTK thread and never block the caller; window operations report their outcome back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ladderline::gui {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAppTitle = "Depthboard";

class Shell {
 public:
  using WindowResult = std::expected<void, std::string>;

  virtual ~Shell() = default;

  // Delivers the event to every page; `payload` is JSON text. Delivery failures are dropped.
  virtual void emit(std::string_view event, std::string payload) = 0;

  // An unknown label fails with the shell's error text.
  virtual boost::asio::awaitable<WindowResult> set_title(std::string label, std::string title) = 0;
  virtual boost::asio::awaitable<WindowResult> set_always_on_top(std::string label,
                                                                 bool enabled) = 0;
  virtual boost::asio::awaitable<WindowResult> close_window(std::string label) = 0;
};

}  // namespace ladderline::gui
