// The GTK 3 + WebKitGTK 4.1 shell: one window showing the page served from memory, the page
// API (commands in, events out) and the window operations.
//
// Threads: everything GTK/WebKit happens on the thread that calls `build` and `run` (the
// main thread). Runtime threads reach it only through `post_to_gtk`; results travel back by
// posting to the waiting coroutine's executor, and command replies by `post_to_gtk`. Neither
// side ever blocks on the other.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "shell/event_queue.hpp"
#include "shell/page_commands.hpp"
#include "shell/shell.hpp"
#include "shell/window_view.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace ladderline::gui {

struct WindowConfig {
  std::string label{kMainWindow};
  std::string title{kAppTitle};
  // Where the window starts: its size (never below the minimum), its place when that is on a
  // monitor of the screen (else the window manager's choice), maximized or not, and its zoom.
  WindowView view;
  int min_width = kMinWindowWidth;
  int min_height = kMinWindowHeight;
  std::string url = "app://main/index.html";
};

struct ShellConfig {
  std::string identifier = "com.tidewell.ladderline";
  std::string version = "0.1.0";
  std::string content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
  WindowConfig window;
  // Lets WebKitWebDriver drive the window (tests only; off unless asked for).
  bool automation = false;
  // Logs the moments of start-up that the log does not show otherwise (the window mapped, the
  // page loaded, the first ladder painted) for scripts/startup-bench; off unless asked for.
  bool startup_marks = false;
  // What may be thinned on the way to a busy page; nothing unless told.
  EventPacing pacing;
  // Told the window's zoom, size, place and state once they have settled after a change
  // (`kViewSettleMs` after the last one) and when the window closes. GTK thread.
  std::function<void(const WindowView&)> view_changed;
  // Told why the page could not be set up (after `build`, from the main loop); the window
  // then stays empty. GTK thread.
  std::function<void(const std::string&)> page_failed;
};

// A resize or move arrives as a stream of events; the view is reported once the stream ends.
inline constexpr unsigned kViewSettleMs = 500;

class GtkShell final : public Shell {
 public:
  // The page's commands go to `commands`.
  GtkShell(ShellConfig config, CommandSink commands);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Initialises GTK and shows the window; its web view is made and the page starts loading
  // once the event loop has drawn the window (`show_page`).
  [[nodiscard]] std::expected<void, std::string> build();

  // Runs the GTK main loop until the window is gone. SIGTERM, SIGINT and SIGHUP close the
  // windows as a user would.
  void run();

  void emit(std::string_view event, std::string payload) override;
  boost::asio::awaitable<WindowResult> set_title(std::string label, std::string title) override;
  boost::asio::awaitable<WindowResult> set_always_on_top(std::string label,
                                                         bool enabled) override;
  boost::asio::awaitable<WindowResult> close_window(std::string label) override;

  // Runs `fn` on the GTK thread: at once when called there, else queued in order.
  static void post_to_gtk(std::move_only_function<void()> fn);

  // Called from GLib's C callbacks (GTK thread).
  void handle_command(std::string message, ReplyFn reply);
  // Sends the events waiting for the page as one batch, unless none wait (GTK thread).
  void deliver_events();
  // Makes the window's web view and loads the page; nothing if the window is gone.
  void show_page();
  WebKitWebView* view() const { return view_; }
  const ShellConfig& config() const { return config_; }
  void window_destroyed(GtkWidget* window);
  void close_all_windows();
  // The window's zoom: in steps of 10 %, within kMinZoom–kMaxZoom; 0 steps is back to 100 %.
  void zoom(int steps);
  // Smooth scrolling reports fractions of a wheel notch; they add up to whole steps.
  void zoom_by_scroll(double notches);
  void window_configured(GtkWindow* window);
  void window_maximized(bool maximized);
  // The window moved, changed size or state, or the zoom changed: the view is reported once
  // that has settled.
  void view_changed();
  // The settle timer ran out.
  void view_settled();

 private:
  boost::asio::awaitable<WindowResult> on_window(
      std::string label, std::move_only_function<WindowResult(GtkWidget*)> op);
  // Reports the main window's view at once, unless it is what was last reported.
  void report_view();

  ShellConfig config_;
  CommandSink commands_;
  std::map<std::string, GtkWidget*, std::less<>> windows_;  // GTK thread only
  WebKitWebView* view_ = nullptr;
  EventQueue events_{config_.pacing};
  // The main window's (GTK thread): as it is now, as last reported, and where the window
  // manager last put it (size and position only; none before the first time).
  WindowView view_state_;
  WindowView reported_;
  WindowView placed_{.position = std::nullopt};
  unsigned settle_timer_ = 0;  // GLib source id; 0 when no report is pending
  double scroll_notches_ = 0;  // smooth-scroll zoom not yet a whole step
};

}  // namespace ladderline::gui
