/*
 * Checks the health shown for a market data connection, which follows from reported events and
 * from the time at which it is asked for. Tests replay events such as attempts, pings, data and
 * losses at made-up moments, then evaluate the state at a chosen time, so nothing sleeps. Further
 * tests cover the helpers around it: turning transport errors into short reasons, wording a close
 * by the relay and counting gaps in sequence numbers.
 */
#include "ladderline/feed_health.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ladderline::feed_health {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Lies far from the zero point of the clock, so a time that was never set could not pass for a
// recent one.
const Clock::time_point kT0 = Clock::time_point{} + 1000h;

Clock::time_point at(int ms) {
  return kT0 + milliseconds(ms);
}

// One report of the transport (or the controller) at a moment of the fake clock.
struct Report {
  // Milliseconds after kT0. The rows list their reports in rising order of this value, because
  // they are applied as listed and not sorted.
  int at_ms;
  std::function<void(FeedHealth&, Clock::time_point)> apply;
};

// This and the following builders keep a call for later replay; the loop in the test supplies the
// health object and the moment.
Report attempt(int ms) {
  return {ms, [](FeedHealth& h, auto t) { h.attempt_started(t); }};
}
Report subscribed(int ms) {
  return {ms, [](FeedHealth& h, auto t) { h.subscribed(t); }};
}
Report heard(int ms) {
  return {ms, [](FeedHealth& h, auto t) { h.heard(t); }};
}
// The data() call takes no time, so heard(t) goes first and supplies the moment from which the age
// of the data is counted.
Report data(int ms) {
  return {ms, [](FeedHealth& h, auto t) {
            h.heard(t);
            h.data();
          }};
}
Report missed(int ms, std::uint64_t n) {
  return {ms, [n](FeedHealth& h, auto) { h.missed(n); }};
}
Report snapshot(int ms) {
  return {ms, [](FeedHealth& h, auto) { h.snapshot(); }};
}
// The text is captured by copy because the report outlives this call. The delay counts from the
// moment of the loss: lost at 1000 with 5000 means due at 6000, so at 1001 there are 4999 ms left,
// shown as 5 s. Once the time is due, the countdown stays at 0.
Report lost(int ms, std::string why, int retry_ms) {
  return {ms, [why, retry_ms](FeedHealth& h, auto t) { h.lost(t, why, milliseconds(retry_ms)); }};
}
// Later reports of a loss, an attempt or a subscription change nothing: the last row still expects
// session 1, attempt 1 and no reason. The age of the data keeps growing, 60 - 10 = 50 ms.
Report stopped(int ms) {
  return {ms, [](FeedHealth& h, auto) { h.stopped_by_user(); }};
}

// The defaults describe a first attempt before a subscription, so a row names just what differs.
// An empty optional is a demand too: the value must be absent.
struct Expected {
  State state;
  // Set by a loss, kept while the next attempt is connecting and cleared by a new subscription.
  std::string reason = "";
  // Goes up with the loss and not with the start of the next attempt, so it already reads 2 during
  // the countdown.
  std::uint32_t attempt = 1;
  std::optional<std::int64_t> retry_in_s = std::nullopt;
  // Counts from the last data, even across a reconnect: data at 100 and a check at 6200 give 6100.
  std::optional<std::int64_t> data_age_ms = std::nullopt;
  // Counts from the last sign of life, a ping included, or from the subscription if nothing came
  // since. It is absent while there is no subscription.
  std::optional<std::int64_t> silent_ms = std::nullopt;
  // Gaps add up, 3 and 4 giving 7, until a snapshot or a new subscription sets the sum back to 0.
  std::uint64_t missed = 0;
  // Counts subscriptions, so it is 0 before the first and 2 after a reconnect.
  std::uint32_t session = 0;
};

struct Case {
  std::string name;
  std::vector<Report> reports;
  int check_ms;
  Expected want;
};

TEST(FeedHealth, StateFollowsReportsAndClock) {
  // Both limits include their end. Data 5000 ms old is live and at 5001 quiet; silence of 10000 ms
  // is quiet and at 10001 stale. A subscription without data counts as connecting for its first
  // 5000 ms: subscribed at 100, it is still connecting at 5100 and quiet at 5101 if a ping came
  // meanwhile.
  const std::vector<Case> cases = {
      {"attempt under way", {attempt(0)}, 3000, {.state = State::Connecting}},
      {"subscribed, nothing yet",
       {attempt(0), subscribed(100)},
       5100,
       {.state = State::Connecting, .silent_ms = 5000, .session = 1}},
      {"subscribed, only pings past the live window",
       {attempt(0), subscribed(100), heard(5000)},
       5101,
       {.state = State::Quiet, .silent_ms = 101, .session = 1}},
      {"data just now",
       {attempt(0), subscribed(100), data(200)},
       400,
       {.state = State::Live, .data_age_ms = 200, .silent_ms = 200, .session = 1}},
      {"data exactly 5 s ago is still live",
       {attempt(0), subscribed(0), data(1000)},
       6000,
       {.state = State::Live, .data_age_ms = 5000, .silent_ms = 5000, .session = 1}},
      {"data 5 s and 1 ms ago, pings since: quiet",
       {attempt(0), subscribed(0), data(1000), heard(4000)},
       6001,
       {.state = State::Quiet, .data_age_ms = 5001, .silent_ms = 2001, .session = 1}},
      {"silent exactly 10 s is quiet",
       {attempt(0), subscribed(0), data(1000)},
       11000,
       {.state = State::Quiet, .data_age_ms = 10000, .silent_ms = 10000, .session = 1}},
      {"silent 10 s and 1 ms: stale",
       {attempt(0), subscribed(0), data(1000)},
       11001,
       {.state = State::Stale, .data_age_ms = 10001, .silent_ms = 10001, .session = 1}},
      {"silent from the subscribe on: stale",
       {attempt(0), subscribed(0)},
       10001,
       {.state = State::Stale, .silent_ms = 10001, .session = 1}},
      {"lost: countdown rounds up",
       {attempt(0), subscribed(0), data(500), lost(1000, "connection refused", 5000)},
       1001,
       {.state = State::Reconnecting,
        .reason = "connection refused",
        .attempt = 2,
        .retry_in_s = 5,
        .data_age_ms = 501,
        .session = 1}},
      {"lost: countdown at its last second",
       {attempt(0), lost(10, "host not found", 3000)},
       2100,
       {.state = State::Reconnecting, .reason = "host not found", .attempt = 2, .retry_in_s = 1}},
      {"lost: countdown due",
       {attempt(0), lost(10, "host not found", 3000)},
       3500,
       {.state = State::Reconnecting, .reason = "host not found", .attempt = 2, .retry_in_s = 0}},
      {"next attempt keeps the last reason while connecting",
       {attempt(0), lost(10, "API key rejected", 3000), attempt(3010)},
       3100,
       {.state = State::Connecting, .reason = "API key rejected", .attempt = 2}},
      {"reconnected: new session, reason cleared, data age kept across",
       {attempt(0), subscribed(0), data(100), lost(1000, "connection lost", 5000), attempt(6000),
        subscribed(6100)},
       6200,
       {.state = State::Connecting,
        .attempt = 2,
        .data_age_ms = 6100,
        .silent_ms = 100,
        .session = 2}},
      {"gaps add up; a snapshot clears them",
       {attempt(0), subscribed(0), data(10), missed(20, 3), missed(30, 4)},
       40,
       {.state = State::Live, .data_age_ms = 30, .silent_ms = 30, .missed = 7, .session = 1}},
      {"snapshot after gaps",
       {attempt(0), subscribed(0), data(10), missed(20, 3), snapshot(30)},
       40,
       {.state = State::Live, .data_age_ms = 30, .silent_ms = 30, .session = 1}},
      {"a new connection starts with no gap",
       {attempt(0), subscribed(0), missed(20, 3), lost(30, "connection lost", 10), attempt(50),
        subscribed(60)},
       70,
       {.state = State::Connecting, .attempt = 2, .silent_ms = 10, .session = 2}},
      {"stopped by the user wins over everything after it",
       {attempt(0), subscribed(0), data(10), stopped(20), lost(30, "connection lost", 5000),
        attempt(40), subscribed(50)},
       60,
       {.state = State::Disconnected, .data_age_ms = 50, .session = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since sessions, gaps and a stop by the user would carry over.
    FeedHealth health;
    for (const Report& r : c.reports) r.apply(health, at(r.at_ms));
    const Health got = health.evaluate(at(c.check_ms));
    const Expected& w = c.want;
    // Compares names and not enum values, so that a failure prints readable states.
    EXPECT_EQ(state_name(got.state), state_name(w.state));
    EXPECT_EQ(got.reason, w.reason);
    EXPECT_EQ(got.attempt, w.attempt);
    EXPECT_EQ(got.retry_in_s, w.retry_in_s);
    EXPECT_EQ(got.data_age_ms, w.data_age_ms);
    EXPECT_EQ(got.silent_ms, w.silent_ms);
    EXPECT_EQ(got.missed, w.missed);
    EXPECT_EQ(got.session, w.session);
  }
}

TEST(FeedHealth, CountdownTicksDownEverySecond) {
  FeedHealth health;
  health.attempt_started(at(0));
  health.lost(at(0), "connection refused", 5s);
  std::vector<std::int64_t> shown;
  // Takes 21 samples, a quarter of a second apart. Rounding up shows 5 for 5000, 4750, 4500 and
  // 4250 ms left and 4 from 4000 on, so the numbers 5 to 1 appear four times and 0 once, at the
  // due time. The dereference relies on the countdown still having a value then.
  for (int ms = 0; ms <= 5000; ms += 250) shown.push_back(*health.evaluate(at(ms)).retry_in_s);
  const std::vector<std::int64_t> want = {5, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3,
                                          3, 2, 2, 2, 2, 1, 1, 1, 1, 0};
  EXPECT_EQ(shown, want);
}

// Similar words must lead to different reasons: "timed out" means no answer during the handshake
// but a relay that stopped answering during a read. HTTP 401 and 403 both point to the key, while
// 503 is a plain refusal. A code and text given by the peer are kept in the reason.
TEST(FeedHealth, ReasonsFromTransportErrors) {
  struct Row {
    std::string_view error;
    std::string_view reason;
  };
  // The errors as our transports word them (with the library's text inside).
  const Row rows[] = {
      {"Connection refused", "connection refused"},
      {"cannot resolve nosuch.invalid: Host not found (authoritative)", "host not found"},
      {"DNS resolution failed for 'nosuch.invalid': Name or service not known", "host not found"},
      {"TLS handshake failed: certificate verify failed (self-signed certificate)",
       "TLS certificate not trusted"},
      {"TLS handshake failed: certificate verify failed (hostname mismatch)",
       "TLS certificate does not match the host"},
      {"invalid peer certificate: The certificate is NOT trusted. The certificate issuer is "
       "unknown.",
       "TLS certificate not trusted"},
      {"invalid peer certificate: The name in the certificate does not match the expected.",
       "TLS certificate does not match the host"},
      {"handshake refused: HTTP 401 Unauthorized", "API key rejected"},
      {"handshake refused: HTTP 403 Forbidden", "API key rejected"},
      {"handshake refused: HTTP 503 Service Unavailable", "relay refused the connection"},
      {"QUIC auth failed: {\"status\":\"error\",\"message\":\"invalid api key\"}",
       "API key rejected"},
      {"protocol violation: reserved bits set", "protocol error"},
      {"QUIC datagram read error: timed out", "relay stopped answering"},
      {"handshake timed out", "relay did not answer"},
      {"the URL has no ws:// or wss:// scheme", "invalid relay URL"},
      {"connection closed without a close frame", "connection lost"},
      {"End of file", "connection lost"},
      {"QUIC datagram read error: closed by peer: 4000 (maintenance)",
       "relay closed the connection (4000 maintenance)"},
      {"QUIC datagram read error: closed by peer: 0", "relay closed the connection (0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(reason_for(row.error), row.reason);
  }
}

TEST(FeedHealth, RelayCloseReasonIsCleanedAndBounded) {
  EXPECT_EQ(closed_by_relay(1001, "going away"), "relay closed the connection (1001 going away)");
  EXPECT_EQ(closed_by_relay(std::nullopt, ""), "relay closed the connection");
  EXPECT_EQ(closed_by_relay(1000, ""), "relay closed the connection (1000)");
  // The text comes from the other side. A line break in it could start a false extra line and an
  // escape character could control the terminal, so neither may remain in the result.
  const std::string forged = closed_by_relay(4000, "bye\n2026-12-16T00:00:00Z  INFO x: \x1b[2J");
  EXPECT_EQ(forged.find('\n'), std::string::npos);
  EXPECT_EQ(forged.find('\x1b'), std::string::npos);
  // The limit covers the whole message, fixed words included, however long the given text is.
  EXPECT_LT(closed_by_relay(4000, std::string(10'000, 'x')).size(), 200u);
}

TEST(FeedHealth, GapCounting) {
  struct Row {
    std::uint64_t last;
    std::uint64_t seq;
    std::uint64_t missed;
  };
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // A step from 7 to 10 skips 8 and 9, so the gap is 10 - 7 - 1 = 2. A last value of 0 means no
  // number was seen yet and gives no gap. Repeated or falling numbers give 0 as well, where a
  // plain unsigned subtraction would wrap round to a huge count. The rows at the top of the range
  // check that nothing overflows there.
  const Row rows[] = {
      {0, 7, 0},         {7, 8, 0},         {7, 10, 2},    {7, 7, 0},   {7, 3, 0},
      {top - 1, top, 0}, {top - 5, top, 4}, {top, top, 0}, {top, 1, 0}, {1, top, top - 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.last << " -> " << row.seq);
    // A copy, because count_gap writes the new number into it. It does so even when the number
    // falls, as from 7 to 3, so counting goes on from the lower number.
    std::uint64_t last = row.last;
    EXPECT_EQ(count_gap(row.seq, last), row.missed);
    EXPECT_EQ(last, row.seq);
  }
}

}  // namespace
}  // namespace ladderline::feed_health
