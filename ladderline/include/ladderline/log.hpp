// Process-wide logging: one sink shared by one spdlog logger per module path.
//
// Line format (the process's log on standard output):
//   2026-12-16T04:01:54.123456Z  INFO ladderline::ws_client: L2 WS connected, subscribed to AAPL
// UTC timestamp with microseconds, the level right-aligned to five columns, the module path and
// a colon, then the message. ANSI colours unless NO_COLOR is set to a non-empty value.
//
// Loggers exist before `install()`; until then (and in unit tests that add no sink) their
// records go nowhere. All loggers share one level, INFO unless a test lowers it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace ladderline::log {

// The logger of one module path, e.g. "ladderline::ws_client". Thread-safe; the reference
// stays valid for the life of the process.
spdlog::logger& logger(std::string_view module);

// Installs the standard-output sink. A second call fails with
// "Unable to install global subscriber".
[[nodiscard]] std::expected<void, std::string> install();

// Colour choice of `install()`: colours unless NO_COLOR holds a non-empty value.
[[nodiscard]] bool colours_wanted();

// The formatter that produces the line format above, coloured or not.
std::unique_ptr<spdlog::formatter> make_formatter(bool colours);

// Text that came from the relay (a close reason, a reply line, a status message), fit for one
// log line or for the window: control characters and bytes that are not valid UTF-8 are
// written as \xNN escapes, so a peer can neither forge a line nor steer the terminal, and the
// result holds at most `max_bytes` of the input, with "…" when cut. Every piece of
// relay-controlled text goes through here before it is logged.
inline constexpr std::size_t kPeerTextLimit = 200;
[[nodiscard]] std::string peer_text(std::string_view text, std::size_t max_bytes = kPeerTextLimit);

// Minimum level of every logger (INFO by default).
void set_level(spdlog::level::level_enum level);

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// A sink that keeps the formatted lines (without colours) for tests.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CaptureSink();
  std::vector<std::string> lines();
  // Messages only (no timestamp, level or module), for exact-text assertions.
  std::vector<std::string> messages();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
};

// Captures every log line while it lives, at DEBUG level; restores INFO when it ends.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> lines() { return sink_->lines(); }
  std::vector<std::string> messages() { return sink_->messages(); }
  bool contains(std::string_view text);
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace ladderline::log
