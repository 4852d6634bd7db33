// A Shell that records what the backend asks of the window side, for tests without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace ladderline::gui::testing {

// Records events in a list, and turns window operations into a stored title, an on-top flag and a
// list of closed labels. Tests read these back as copies, so a result does not change while the
// backend goes on emitting. One mutex guards all the state, and emit wakes a test that sleeps in
// wait_for_events on another thread. A window operation goes through check first, so a refused one
// leaves the stored state as it was.
class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until `count` events named `name` have arrived; false on timeout.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The predicate counts the whole list afresh, before sleeping and after a wake-up, so events
    // that arrived before the call count too and a spurious wake-up does no harm.
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }
  // Drops the events alone; the title, the flag, the closed labels and a set window error stay.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::string title() {
    std::lock_guard lock(mutex_);
    return title_;
  }
  bool always_on_top() {
    std::lock_guard lock(mutex_);
    return always_on_top_;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Window operations on this label fail with `error` (as GTK would for a missing window).
  void fail_window_operations(std::string error) {
    std::lock_guard lock(mutex_);
    window_error_ = std::move(error);
  }

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    changed_.notify_all();
  }
  boost::asio::awaitable<WindowResult> set_title(std::string label, std::string title) override {
    // The body has no co_await, so the lock is released on the thread that took it.
    std::lock_guard lock(mutex_);
    if (auto failed = check(label); !failed) co_return failed;
    title_ = std::move(title);
    co_return WindowResult{};
  }
  boost::asio::awaitable<WindowResult> set_always_on_top(std::string label, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (auto failed = check(label); !failed) co_return failed;
    always_on_top_ = enabled;
    co_return WindowResult{};
  }
  boost::asio::awaitable<WindowResult> close_window(std::string label) override {
    std::lock_guard lock(mutex_);
    if (auto failed = check(label); !failed) co_return failed;
    closed_.push_back(std::move(label));
    co_return WindowResult{};
  }

 private:
  // Call with mutex_ held. A set error wins over the label test and applies to whatever label is
  // given; an empty error string means none is set.
  WindowResult check(const std::string& label) const {
    if (!window_error_.empty()) return std::unexpected(window_error_);
    if (label != kMainWindow) return std::unexpected("window not found: " + label);
    return {};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::string title_{kAppTitle};
  bool always_on_top_ = false;
  std::vector<std::string> closed_;
  std::string window_error_;
};

}  // namespace ladderline::gui::testing
