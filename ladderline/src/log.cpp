/*
 * Routes log messages from named loggers through one shared fan-out sink, to which stdout and
 * capture sinks are attached as needed. Loggers hold that shared sink rather than its outputs, so
 * they can be fetched before or after install() and still reach sinks added later. LineFormatter
 * renders both the stdout lines and the captured ones, with colour only on stdout. Separately,
 * peer_text turns outside text into something that fits on one log line.
 */
#include "ladderline/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "ladderline/utf8.hpp"

namespace ladderline::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

struct LevelStyle {
  std::string_view text;
  std::string_view colour;
};

// Labels are padded to five characters so that the module names after them line up. Critical has
// no case of its own and shows as ERROR.
LevelStyle style_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug: return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info: return {" INFO", "\x1b[32m"};
    case spdlog::level::warn: return {" WARN", "\x1b[33m"};
    default: return {"ERROR", "\x1b[31m"};
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colours) : colours_(colours) {}

  // Without colours, an info message "up" from module "feed", 1.5 seconds after the epoch, becomes
  // "1970-01-01T00:00:01.500000Z  INFO feed: up".
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    // Taking off the whole seconds first leaves less than one second, which fits the six digits
    // printed below.
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm tm{};
    // Fills the local tm, where gmtime would share a static buffer between threads. UTC is what
    // the trailing Z promises.
    gmtime_r(&t, &tm);

    const auto level = style_of(msg.level);
    auto out = std::back_inserter(dest);
    if (colours_) out = fmt::format_to(out, "{}", kDim);
    out = fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (colours_) {
      out = fmt::format_to(out, "{} {}{}{} {}{}:{} ", kReset, level.colour, level.text, kReset,
                           kDim, msg.logger_name, kReset);
    } else {
      out = fmt::format_to(out, " {} {}: ", level.text, msg.logger_name);
    }
    // The payload is already formatted. Appending it directly keeps braces inside it from being
    // read as a format string.
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colours_);
  }

 private:
  bool colours_;
};

// The one place that knows every logger, so that a level change reaches all of them.
class Registry {
 public:
  static Registry& instance() {
    static auto* registry = new Registry();  // never destroyed: loggers outlive statics
    return *registry;
  }

  // The reference stays valid after the lock is released, because entries are never erased and the
  // registry is never destroyed.
  spdlog::logger& logger(std::string_view module) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(module);
    if (it == loggers_.end()) {
      auto created = std::make_shared<spdlog::logger>(std::string(module), sink_);
      // A logger first requested after set_level() must start at the level then in force, not at
      // spdlog's default.
      created->set_level(level_);
      created->flush_on(spdlog::level::trace);  // the log is often read through a pipe
      it = loggers_.emplace(std::string(module), std::move(created)).first;
    }
    return *it->second;
  }

  void set_level(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    level_ = level;
    for (auto& [name, logger] : loggers_) logger->set_level(level);
  }

  // True for the first caller only: the exchange returns the old flag and sets it under the same
  // lock.
  bool mark_installed() {
    std::lock_guard lock(mutex_);
    return !std::exchange(installed_, true);
  }

  // Takes no lock here: the pointer is set once in the constructor, and dist_sink_mt guards its
  // own list of sinks.
  spdlog::sinks::dist_sink_mt& sink() { return *sink_; }

 private:
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {}

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  spdlog::level::level_enum level_ = spdlog::level::info;
  bool installed_ = false;
};

}  // namespace

spdlog::logger& logger(std::string_view module) { return Registry::instance().logger(module); }

// An empty NO_COLOR counts as unset, while any other value, even "0", turns colours off.
bool colours_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

std::unique_ptr<spdlog::formatter> make_formatter(bool colours) {
  return std::make_unique<LineFormatter>(colours);
}

// Fails on a second call before touching the sinks, since another stdout sink would print each
// line twice.
std::expected<void, std::string> install() {
  auto& registry = Registry::instance();
  if (!registry.mark_installed()) {
    return std::unexpected(std::string("Unable to install global subscriber"));
  }
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(make_formatter(colours_wanted()));
  registry.sink().add_sink(std::move(out));
  return {};
}

// max_bytes limits the input consumed, not the output, as an escaped byte grows to four
// characters. With a limit of 2, "a", line feed, "b" gives "a\x0a…".
std::string peer_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  auto escape = [&out](unsigned char byte) { out += fmt::format("\\x{:02x}", byte); };
  std::size_t i = 0;
  while (i < text.size() && i < max_bytes) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        escape(byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    // Only a guess from the lead byte: a stray continuation byte also gets 2, and valid_prefix
    // decides below.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // substr stops at the end of the text, so a truncated character comes out shorter than length
    // and is escaped.
    const std::string_view sequence = text.substr(i, length);
    // C1 controls (U+0080 to U+009F) act on terminals as ESC sequences do.
    const bool c1 =
        byte == 0xC2 && sequence.size() == 2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
    if (sequence.size() == length && utf8::valid_prefix(sequence) == length && !c1) {
      // With a limit of 4, "abcé" stops at i = 3, because the two-byte é would end at 5, and gives
      // "abc…".
      if (i + length > max_bytes) break;  // never cut a character in two
      out += sequence;
      i += length;
    } else {
      escape(byte);
      // Advances by one byte only, so the byte after a bad one is judged afresh and a valid
      // character there survives.
      ++i;
    }
  }
  if (i < text.size()) out += "…";
  return out;
}

void set_level(spdlog::level::level_enum level) { Registry::instance().set_level(level); }

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  Registry::instance().sink().add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  Registry::instance().sink().remove_sink(sink);
}

CaptureSink::CaptureSink() { formatter_ = make_formatter(false); }

// spdlog's base_sink calls this with its mutex held, so it must not lock again. Both vectors grow
// together, so equal indexes refer to the same message.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // Drop the trailing line feed: tests compare whole lines.
  lines_.emplace_back(buf.data(), buf.size() - 1);
  messages_.emplace_back(msg.payload.data(), msg.payload.size());
}

// Returns a copy made under the lock, so callers can iterate while other threads log.
std::vector<std::string> CaptureSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CaptureSink::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  messages_.clear();
}

// Lowers the level of every logger in the process, not just those under test. Trace messages stay
// out.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
  add_sink(sink_);
  set_level(spdlog::level::debug);
}

ScopedCapture::~ScopedCapture() {
  // Sets info, the registry's starting level, whatever was in force before the capture.
  set_level(spdlog::level::info);
  remove_sink(sink_);
}

// Searches the rendered lines, so the level and module name can match as well as the message.
bool ScopedCapture::contains(std::string_view text) {
  for (const auto& line : sink_->lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ladderline::log
