// How one relay connection is doing, as the window must show it: a book whose feed has stopped
// must never pass for a live one.
//
// The transport that owns the connection reports into a `FeedHealth` (attempts, their outcome,
// every read, every data message, sequence gaps, snapshots); the window's health task asks it
// for a `Health` a few times a second. Reporting from the hot path is a relaxed atomic store;
// the rare events take a short lock. Every member is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ladderline::feed_health {

using Clock = std::chrono::steady_clock;

enum class State : std::uint8_t {
  Connecting,    // an attempt is under way and no data message has come back yet
  Live,          // a data message arrived within `kLiveWithin`
  Quiet,         // the relay is heard from, but no data message for longer than `kLiveWithin`
  Stale,         // nothing at all from the relay for longer than `kStaleAfter`, still connected
  Reconnecting,  // the connection was lost or an attempt failed; waiting for the next attempt
  Disconnected,  // stopped by the user
};

// "connecting", "live", "quiet", "stale", "reconnecting", "disconnected".
[[nodiscard]] std::string_view state_name(State state);

inline constexpr std::chrono::seconds kLiveWithin{5};
// Twice the live window: a thin symbol may go quiet for a while, but a relay that sends
// nothing at all (no data, no ping, no packet) for this long is hung or gone.
inline constexpr std::chrono::seconds kStaleAfter{10};

// What the window shows at one moment.
struct Health {
  State state = State::Connecting;
  std::string reason;                      // why the last attempt or connection ended; may be empty
  std::uint32_t attempt = 0;               // Reconnecting: the next attempt; else the current one
  std::optional<std::int64_t> retry_in_s;  // Reconnecting only: whole seconds, rounded up
  std::optional<std::int64_t> data_age_ms;  // since the last data message; none before the first
  std::optional<std::int64_t> silent_ms;    // since anything was heard; none unless connected
  std::uint64_t missed = 0;   // messages lost to sequence gaps since the last snapshot
  std::uint32_t session = 0;  // subscribed connections so far, this one included

  friend bool operator==(const Health&, const Health&) = default;
};

class FeedHealth {
 public:
  // --- reported by the transport ---
  // A connection attempt begins (the first, or a reconnect).
  void attempt_started(Clock::time_point now);
  // The attempt got through: subscribed. Starts a new session with no gap counted; the
  // handshake's answer counts as heard.
  void subscribed(Clock::time_point now);
  // Bytes, a frame, a packet: anything from the relay on the current connection.
  void heard(Clock::time_point now) noexcept {
    last_heard_.store(ticks(now), std::memory_order_relaxed);
  }
  // A data message was decoded; it arrived with the last bytes `heard` reported, so no clock
  // is read per message.
  void data() noexcept {
    last_data_.store(last_heard_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  void missed(std::uint64_t count) noexcept { missed_.fetch_add(count, std::memory_order_relaxed); }
  // A snapshot rebuilt the book: what was missed before it no longer matters.
  void snapshot() noexcept { missed_.store(0, std::memory_order_relaxed); }
  // The connection was lost or the attempt failed; the next attempt follows `retry_after`.
  // `reason` is the short text for the window (see `reason_for`).
  void lost(Clock::time_point now, std::string reason, Clock::duration retry_after);

  // --- reported by the controller ---
  void stopped_by_user();

  // --- read by the window ---
  [[nodiscard]] Health evaluate(Clock::time_point now) const;

 private:
  enum class Phase : std::uint8_t { Attempting, Subscribed, Waiting, Stopped };
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  static std::int64_t ticks(Clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  mutable std::mutex mutex_;
  Phase phase_ = Phase::Attempting;
  std::uint32_t attempt_ = 0;
  std::uint32_t session_ = 0;
  std::string reason_;
  std::int64_t subscribed_at_ = kNever;
  std::int64_t retry_at_ = kNever;

  std::atomic<std::int64_t> last_heard_{kNever};
  std::atomic<std::int64_t> last_data_{kNever};
  std::atomic<std::uint64_t> missed_{0};
};

// The short, human text the window shows for a transport's one-line error ("connection
// refused", "API key rejected", …). Never repeats the error's text beyond known phrases, so no
// key or URL part can reach the window through it.
[[nodiscard]] std::string reason_for(std::string_view transport_error);

// The reason for a close the relay initiated, with its code and (cleaned, bounded) reason.
[[nodiscard]] std::string closed_by_relay(std::optional<std::uint64_t> code, std::string_view why);

// Counts the messages a sequence number skips after `last`, then stores it in `last`. A first
// number (`last` 0), a repeat or a smaller number counts nothing. Safe at the top of the range.
[[nodiscard]] std::uint64_t count_gap(std::uint64_t seq, std::uint64_t& last) noexcept;

}  // namespace ladderline::feed_health
