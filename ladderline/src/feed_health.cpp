/*
 * Tracks one feed connection and turns its events into a state that can be shown. The connection
 * events move phase_ under mutex_, while the times of the last data and last sign of life are
 * atomics. evaluate() changes nothing: it combines the phase with those times and the caller's
 * clock to tell live, quiet and stale apart. The free functions turn transport errors and close
 * codes into short reasons, and count skipped sequence numbers.
 */
#include "ladderline/feed_health.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "ladderline/log.hpp"

namespace ladderline::feed_health {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// A relay's close reason is shown whole in the window's banner only up to this many bytes.
constexpr std::size_t kCloseReasonLimit = 80;

std::int64_t nanos(Clock::duration d) {
  return std::chrono::duration_cast<nanoseconds>(d).count();
}

// Compares with ASCII letters folded to lower case, so "Connection Refused" matches the phrase
// "connection refused". Other bytes must be equal.
bool contains(std::string_view text, std::string_view what) {
  return std::ranges::search(text, what, [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         }).begin() != text.end();
}

}  // namespace

std::string_view state_name(State state) {
  switch (state) {
    case State::Connecting:
      return "connecting";
    case State::Live:
      return "live";
    case State::Quiet:
      return "quiet";
    case State::Stale:
      return "stale";
    case State::Reconnecting:
      return "reconnecting";
    case State::Disconnected:
      return "disconnected";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "connecting";
}

void FeedHealth::attempt_started(Clock::time_point) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Stopped) return;
  // reason_ is left alone, so the cause of the last loss is still reported while the new attempt
  // runs; subscribed() clears it.
  phase_ = Phase::Attempting;
  ++attempt_;
}

void FeedHealth::subscribed(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Stopped) return;
  phase_ = Phase::Subscribed;
  ++session_;
  reason_.clear();
  subscribed_at_ = ticks(now);
  missed_.store(0, std::memory_order_relaxed);
  // The subscription counts as a sign of life. Without this, a time from the previous session
  // could make the new one look stale at once.
  last_heard_.store(subscribed_at_, std::memory_order_relaxed);
}

void FeedHealth::lost(Clock::time_point now, std::string reason, Clock::duration retry_after) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Stopped) return;
  phase_ = Phase::Waiting;
  reason_ = std::move(reason);
  // Kept as a point in time, not a duration, so that evaluate() can count down from whatever
  // moment it is called.
  retry_at_ = ticks(now) + nanos(retry_after);
}

void FeedHealth::stopped_by_user() {
  std::lock_guard lock(mutex_);
  // Final: the three event methods above return early once this phase is set, so a late event from
  // the transport cannot revive the feed.
  phase_ = Phase::Stopped;
}

Health FeedHealth::evaluate(Clock::time_point now_point) const {
  const std::int64_t now = ticks(now_point);
  const std::int64_t last_data = last_data_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  Health health;
  health.reason = reason_;
  health.attempt = attempt_;
  health.session = session_;
  health.missed = missed_.load(std::memory_order_relaxed);
  if (last_data != kNever)
    health.data_age_ms = std::max<std::int64_t>(0, now - last_data) / kNanosPerMilli;

  switch (phase_) {
    case Phase::Stopped:
      health.state = State::Disconnected;
      return health;
    case Phase::Waiting: {
      health.state = State::Reconnecting;
      // attempt_ still counts the attempts already started, so the one being waited for is the
      // next number.
      health.attempt = attempt_ + 1;
      const std::int64_t left = std::max<std::int64_t>(0, retry_at_ - now);
      // Rounds up, so the countdown shows 0 only when the wait is over: 1.2 s left gives 2, and
      // 0.1 s gives 1.
      health.retry_in_s = (left + kNanosPerSecond - 1) / kNanosPerSecond;
      return health;
    }
    case Phase::Attempting:
      health.state = State::Connecting;
      return health;
    case Phase::Subscribed:
      break;
  }

  // Takes the later of the two times, so silence is never measured from before the current
  // subscription.
  const std::int64_t heard = std::max(last_heard_.load(std::memory_order_relaxed), subscribed_at_);
  const std::int64_t silent = std::max<std::int64_t>(0, now - heard);
  health.silent_ms = silent / kNanosPerMilli;
  // Data from an earlier session still sets data_age_ms, but it does not make this session live.
  const bool data_here = last_data != kNever && last_data >= subscribed_at_;
  const std::int64_t since_data = now - (data_here ? last_data : subscribed_at_);
  if (silent > nanos(kStaleAfter)) {
    health.state = State::Stale;
  } else if (since_data <= nanos(kLiveWithin)) {
    // Just subscribed and nothing yet: still connecting, until the live window has passed.
    health.state = data_here ? State::Live : State::Connecting;
  } else {
    // The connection has given a sign of life recently enough, but market data has been missing
    // for longer than kLiveWithin.
    health.state = State::Quiet;
  }
  return health;
}

std::string reason_for(std::string_view error) {
  // QUIC words a relay's close as "closed by peer: CODE" with " (REASON)" when it gave one.
  constexpr std::string_view kPeerClose = "closed by peer: ";
  // With "closed by peer: 7 (busy)" the code is 7 and the rest is " (busy)". If no number follows
  // the phrase, the text falls through to the rules below.
  if (const auto at = error.find(kPeerClose); at != std::string_view::npos) {
    std::string_view rest = error.substr(at + kPeerClose.size());
    std::uint64_t code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec == std::errc{}) {
      rest = rest.substr(static_cast<std::size_t>(end - rest.data()));
      std::string_view why;
      // Drops the two leading characters and the closing bracket: " (busy)" has 7 bytes, so 4 are
      // taken from position 2.
      if (rest.starts_with(" (") && rest.ends_with(')')) why = rest.substr(2, rest.size() - 3);
      return closed_by_relay(code, why);
    }
  }
  struct Rule {
    std::string_view phrase;  // as our transports, OpenSSL, GnuTLS or the system word it
    std::string_view reason;
  };
  // First match wins: the certificate rules come before the generic handshake failure.
  static constexpr std::array<Rule, 17> kRules = {{
      {"hostname mismatch", "TLS certificate does not match the host"},
      {"does not match the expected", "TLS certificate does not match the host"},
      {"certificate verify failed", "TLS certificate not trusted"},
      {"invalid peer certificate", "TLS certificate not trusted"},
      {"HTTP 401", "API key rejected"},
      {"HTTP 403", "API key rejected"},
      {"QUIC auth failed", "API key rejected"},
      {"connection refused", "connection refused"},
      {"cannot resolve", "host not found"},
      {"DNS resolution failed", "host not found"},
      {"No addresses found", "host not found"},
      {"protocol violation", "protocol error"},
      {"handshake refused", "relay refused the connection"},
      {"handshake timed out", "relay did not answer"},
      {"timed out", "relay stopped answering"},
      {"TLS handshake failed", "TLS handshake failed"},
      {"URL", "invalid relay URL"},
  }};
  // Order also matters for "handshake timed out", which the plain "timed out" would otherwise
  // catch, and for the very short "URL", which comes last.
  for (const Rule& rule : kRules) {
    if (contains(error, rule.phrase)) return std::string(rule.reason);
  }
  return "connection lost";
}

std::string closed_by_relay(std::optional<std::uint64_t> code, std::string_view why) {
  std::string text = "relay closed the connection";
  // The reason is text chosen by the peer, so it is passed through peer_text() before it reaches
  // the banner. If nothing is left of it, the brackets hold just the code or are dropped.
  const std::string cleaned = log::peer_text(why, kCloseReasonLimit);
  if (code && !cleaned.empty()) return fmt::format("{} ({} {})", text, *code, cleaned);
  if (code) return fmt::format("{} ({})", text, *code);
  if (!cleaned.empty()) return fmt::format("{} ({})", text, cleaned);
  return text;
}

std::uint64_t count_gap(std::uint64_t seq, std::uint64_t& last) noexcept {
  // Zero in `last` means that no number was seen yet. After 5, a 9 counts 3 missed (6, 7 and 8); a
  // repeated or lower number counts none, yet still becomes the new `last`.
  const std::uint64_t missed = last != 0 && seq > last ? seq - last - 1 : 0;
  last = seq;
  return missed;
}

}  // namespace ladderline::feed_health
