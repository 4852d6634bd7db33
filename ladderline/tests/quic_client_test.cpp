/*
 * Runs the QUIC client against a scripted relay in the same process and checks what it sends,
 * logs, delivers and survives. A test hands the relay a list of steps, which a coroutine plays on
 * each connection, and then starts either the full reconnecting task or one single connection.
 * Results come back by three routes: the captured log, a mutex-guarded record of what the relay
 * saw, and the receivers of the feed channels. Relay and client run on a shared two-thread runtime
 * while the test thread polls with deadlines, so a test must wait for an event before asserting on
 * it.
 */
#include "ladderline/quic_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ladderline/log.hpp"
#include "msgpack_builder.hpp"
#include "quic_server.hpp"
#include "test_support/test_ca.hpp"

namespace ladderline::quic_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay_sim::QuicSession;
using test_support::test_certificates;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSymbol = "ACME";
// The client reads the reply as one line, so the trailing newline is needed to complete it.
// AuthReplyRules shows that a quoted, lower-case "ok" is what gets it accepted.
constexpr const char* kOkReply = "{\"status\":\"ok\"}\n";

// --- what the test relay does on a connection ---

namespace step {
struct Line {};  // read one client line and record it
// Goes out on the control stream. With `finish` set the relay ends its side after the bytes, which
// is how a test makes the client's line read fail early.
struct Reply {
  std::string bytes;
  bool finish = false;
};
struct Datagram {
  std::string payload;
};
// The bytes go out exactly as given, so the caller adds the length prefix. With `finish` false the
// stream stays open, which leaves an incomplete message stalled instead of ended.
struct Stream {
  std::string bytes;
  bool finish = true;
};
// Many streams, each carrying one entry and finished; see QuicSession::send_streams.
struct Streams {
  std::vector<std::string> messages;
  bool newest_first = false;
};
struct Sleep {
  std::chrono::milliseconds duration;
};
// Ends the script: `play` runs no step after it and does not hold the connection open.
struct Close {
  std::uint64_t code;
  std::string reason;
};
}  // namespace step
using Step = std::variant<step::Line, step::Reply, step::Datagram, step::Stream, step::Streams,
                          step::Sleep, step::Close>;

// What the relay saw, across connections. Thread-safe.
struct RelayRecord {
  // Guards every field below. Relay coroutines write them on runtime threads while the test thread
  // polls them.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> closes;  // how the client closed each connection
  // One entry per connection here and in `ended`. Entries with the same index belong together only
  // while connections do not overlap, as with a client that reconnects after the previous one
  // ended.
  std::vector<std::chrono::steady_clock::time_point> opened;
  std::vector<std::chrono::steady_clock::time_point> ended;
  // The latest connection's stream sending, as the relay sees it.
  std::uint64_t stream_bytes_sent = 0;
  bool waiting_for_credit = false;

  // Takes the vector by reference so that it is read only once the lock is held:
  // `record_->copy(record_->lines)` passes the member itself, and the copy is made under the
  // mutex.
  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard lock(mutex);
    return v;
  }
  template <typename T>
  T copy_value(const T& v) {
    std::lock_guard lock(mutex);
    return v;
  }
};

// Copies the session's stream sending state into `record` until `done`.
asio::awaitable<void> watch_sending(std::shared_ptr<QuicSession> session,
                                    std::shared_ptr<RelayRecord> record,
                                    std::shared_ptr<bool> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The flag is set when `play` leaves its scope. Until then this loop holds its own references to
  // the session and the record, so both stay alive.
  while (!*done) {
    {
      // The lock has its own block so that it is released before the `co_await`. Held across the
      // suspension, it would block the test thread and `play` for the whole pause.
      std::lock_guard lock(record->mutex);
      record->stream_bytes_sent = session->stream_bytes_sent();
      record->waiting_for_credit = session->waiting_for_credit();
    }
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Plays the script on one connection, then keeps that connection open until the client ends it.
// `steps` is taken by value, so each connection has its own copy and the payloads can be moved out
// of it.
asio::awaitable<void> play(std::shared_ptr<QuicSession> session, std::vector<Step> steps,
                           std::shared_ptr<RelayRecord> record) {
  {
    std::lock_guard lock(record->mutex);
    record->opened.push_back(std::chrono::steady_clock::now());
  }
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(co_await asio::this_coro::executor, watch_sending(session, record, done),
                 asio::detached);
  // Sets the flag from a destructor so that the watcher stops on every way out of this coroutine,
  // an exception included. Otherwise it would poll the session forever.
  struct Done {
    std::shared_ptr<bool> flag;
    ~Done() { *flag = true; }
  } done_on_exit{done};
  bool open = true;
  for (auto& s : steps) {
    if (!open) break;
    if (std::holds_alternative<step::Line>(s)) {
      // Anything other than a line, including the 5 s timeout, ends the script. A client that
      // never sends its line therefore cannot hang the relay here.
      auto event = co_await session->next_line(relay_sim::Clock::now() + 5s);
      if (auto* line = std::get_if<std::string>(&event)) {
        std::lock_guard lock(record->mutex);
        record->lines.push_back(*line);
      } else {
        open = false;
      }
    } else if (auto* reply = std::get_if<step::Reply>(&s)) {
      // The send steps report whether the connection can still be used. A false result stops the
      // script at the top of the next round and also skips the holding loop.
      open = co_await session->send_control(std::move(reply->bytes), reply->finish);
    } else if (auto* datagram = std::get_if<step::Datagram>(&s)) {
      open = co_await session->send_datagram(std::move(datagram->payload));
    } else if (auto* stream = std::get_if<step::Stream>(&s)) {
      open = co_await session->send_stream(std::move(stream->bytes), stream->finish);
    } else if (auto* streams = std::get_if<step::Streams>(&s)) {
      open = co_await session->send_streams(std::move(streams->messages), streams->newest_first);
    } else if (auto* pause = std::get_if<step::Sleep>(&s)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause->duration);
      co_await timer.async_wait(asio::use_awaitable);
    } else if (auto* close = std::get_if<step::Close>(&s)) {
      session->close(close->code, close->reason);
      open = false;
    }
  }
  // Then hold the connection, recording further lines, until the client ends it.
  while (open) {
    // The 60 s limit is not a limit on the connection: a timeout only starts another wait, and any
    // other event that is not a line ends the loop. Lines the script did not ask for, such as the
    // LULD subscription, are recorded here.
    auto event = co_await session->next_line(relay_sim::Clock::now() + 60s);
    if (auto* line = std::get_if<std::string>(&event)) {
      std::lock_guard lock(record->mutex);
      record->lines.push_back(*line);
    } else {
      open = std::holds_alternative<relay_sim::Timeout>(event);
    }
  }
  // One lock covers both pushes, so a test that sees the new `ended` entry also sees the matching
  // close text. `closes` can be shorter than `ended`, because a connection adds to it only when
  // the session reports a close by the client.
  std::lock_guard lock(record->mutex);
  record->ended.push_back(std::chrono::steady_clock::now());
  if (auto how = session->peer_close()) record->closes.push_back(*how);
}

// The usual start of a connection: auth line, ok, subscribe line.
std::vector<Step> subscribed(std::vector<Step> then = {}) {
  // Scripts just one subscribe line. When the client also subscribes to LULD and `then` is empty,
  // that extra line is picked up by the holding loop in `play`.
  std::vector<Step> steps{step::Line{}, step::Reply{kOkReply}, step::Line{}};
  steps.insert(steps.end(), std::make_move_iterator(then.begin()),
               std::make_move_iterator(then.end()));
  return steps;
}

// The position doubles as a label: tests read it back from the received updates to tell which
// messages arrived and in what order. The price follows it, so position 3 gives 13.0.
std::string depth(std::uint64_t seq, std::int32_t position) {
  return testing::encode(
      testing::relay_depth(seq, kSymbol, position, 0, "bid", 10.0 + position, 100, "NSDQ"));
}

std::string trade(std::uint64_t seq, double price) {
  return testing::encode(testing::relay_trade(seq, kSymbol, "09:30:00", price, 5, "ARCA"));
}

// Builds a full message of that length and keeps just its four prefix bytes, so a test can
// announce more than it sends: `prefix_of(100) + "only ten b"` promises 100 bytes and delivers 10.
std::string prefix_of(std::uint32_t length) {
  return relay_sim::length_prefixed(std::string(length, 'x')).substr(0, 4);
}

// --- fixture ---

class QuicClientTest : public ::testing::Test {
 protected:
  // Points certificate lookup at the test CA. This is set again for each test because one of them
  // removes the variable.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", test_certificates().ca.c_str(), 1);
    record_ = std::make_shared<RelayRecord>();
  }
  // The order matters. The relay stops first, then the task is told to stop and is joined, and the
  // runtime goes last because `run_sync` needs its threads to complete the join. The checks are
  // there because many tests start only some of these.
  void TearDown() override {
    if (server_) server_->stop();
    if (stop_sender_) stop_sender_->send(true);
    if (task_) run_sync(task_->join(), 10s);
    runtime_.shutdown();
  }

  // Starts the test relay; every connection plays `steps`.
  std::uint16_t serve(std::vector<Step> steps, bool wrong_certificate = false) {
    relay_sim::QuicServerOptions options;
    const auto& certs = test_certificates();
    // The certificate and its key must be switched together, since the relay cannot complete a
    // handshake with a key that does not match.
    options.tls_cert = wrong_certificate ? certs.wrong_cert : certs.good_cert;
    options.tls_key = wrong_certificate ? certs.wrong_key : certs.good_key;
    // A local copy lets the handler capture the shared pointer instead of `this`, so connections
    // still running keep the record alive by themselves.
    auto record = record_;
    auto server = relay_sim::start_quic_endpoint(
        runtime_.executor(), options,
        [steps = std::move(steps), record](std::shared_ptr<QuicSession> session) {
          return play(std::move(session), steps, record);
        });
    // Turns a failed start into an exception, which fails the test here instead of leaving the
    // client with no relay to reach.
    if (!server) throw std::runtime_error(server.error());
    server_ = *server;
    return server_->port();
  }

  std::string url(std::uint16_t port, const std::string& host = "127.0.0.1") {
    return "quic://" + host + ":" + std::to_string(port);
  }

  // Runs a coroutine on its own strand and blocks the caller until it ends. Call it from the test
  // thread only, because blocking a runtime thread could starve the coroutine it waits for. An
  // exception from the coroutine is rethrown by `get()`. A timeout throws too, but does not cancel
  // the coroutine.
  template <typename T>
  T run_sync(asio::awaitable<T> task, std::chrono::seconds timeout = 20s) {
    auto future = asio::co_spawn(runtime_.make_strand(), std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish");
    return future.get();
  }

  // Starts the task; its channels' receivers stay in `receivers_`. A depth channel of
  // `depth_capacity` (when given) lets the test hold the receive loop in a dispatch.
  void start_task(const std::string& relay_url, std::optional<std::string> key = "k3y-secret",
                  bool luld = false, std::size_t depth_capacity = 0) {
    auto feeds = ws_client::make_feeds();
    // Zero keeps the channel that `make_feeds` built. Otherwise both ends are replaced together,
    // since a sender and a receiver from different channels would never meet.
    if (depth_capacity != 0) {
      auto [sender, receiver] = runtime::make_channel<book::DepthUpdate>(depth_capacity);
      feeds.senders.depth = std::move(sender);
      feeds.receivers.depth = std::move(receiver);
    }
    // The receivers must stay alive while the task runs. A depth channel without its reader makes
    // the client disconnect, as ConsumerGoneIsACleanDisconnectAndTheTaskReconnects shows.
    receivers_.emplace(std::move(feeds.receivers));
    auto [sender, receiver] = runtime::make_stop_signal();
    stop_sender_.emplace(std::move(sender));
    task_ = runtime::spawn(runtime_.executor(),
                           subscribe(relay_url, std::move(key), kSymbol, luld, std::move(receiver),
                                     connected_, std::move(feeds.senders), health_),
                           "quic test task");
  }

  // One connection through `connect_and_run`, stopped once it is subscribed (or when it ends
  // by itself). Returns its result.
  std::expected<void, std::string> connect_once(const std::string& relay_url,
                                                std::optional<std::string> key = "k3y-secret",
                                                bool luld = false) {
    auto feeds = ws_client::make_feeds();
    receivers_.emplace(std::move(feeds.receivers));
    auto [sender, receiver] = runtime::make_stop_signal();
    // A fresh flag for each call, so the loop below cannot mistake an earlier connection's success
    // for this one's.
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto future =
        asio::co_spawn(runtime_.make_strand(),
                       one_connection(relay_url, std::move(key), luld, std::move(receiver),
                                      connected, std::move(feeds.senders)),
                       asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Two ways out: the connection ends by itself, as with a bad URL or a refused certificate, or
    // it reports being subscribed and is then told to stop. In both cases the result comes from
    // the same future.
    while (future.wait_for(10ms) != std::future_status::ready) {
      if (connected->load()) {
        sender.send(true);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("connection did not end");
    }
    if (future.wait_for(15s) != std::future_status::ready)
      throw std::runtime_error("connection did not end");
    return future.get();
  }

  // Holds the arguments by value in its own frame, because `connect_and_run` is handed the URL,
  // key, flag, senders and stop receiver as named objects of this frame and they must outlive the
  // whole connection.
  static asio::awaitable<std::expected<void, std::string>> one_connection(
      std::string relay_url, std::optional<std::string> key, bool luld,
      runtime::StopReceiver shutdown, std::shared_ptr<std::atomic<bool>> connected,
      ws_client::FeedSenders feeds) {
    co_return co_await connect_and_run(relay_url, key, kSymbol, luld, *connected, feeds, shutdown);
  }

  // Tests the condition before looking at the deadline, so a condition that already holds succeeds
  // without sleeping. It runs once per round on the test thread and may have side effects, which
  // `take_depth` relies on.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Compares whole messages, not parts of them, and returns as soon as one is equal. A message
  // captured earlier in the test counts as well.
  bool logged(const std::string& message, std::chrono::milliseconds timeout = 10s) {
    return wait_for(
        [&] {
          const auto messages = capture_.messages();
          return std::find(messages.begin(), messages.end(), message) != messages.end();
        },
        timeout);
  }

  // Returns whatever arrived, which can be fewer than `count` after a timeout, or more because
  // each round empties the channel. Callers must check the size or the contents themselves.
  std::vector<book::DepthUpdate> take_depth(std::size_t count,
                                            std::chrono::milliseconds timeout = 10s) {
    std::vector<book::DepthUpdate> out;
    wait_for(
        [&] {
          while (auto update = receivers_->depth.try_receive()) out.push_back(std::move(*update));
          return out.size() >= count;
        },
        timeout);
    return out;
  }

  // Stops the task and the relay, so that a test can start both again.
  void end_task_and_relay() {
    // The task is joined before the relay stops, so the client ends by its own signal and does not
    // see a lost connection and start a reconnect. Resetting the members makes TearDown skip what
    // is already gone.
    stop_sender_->send(true);
    run_sync(task_->join(), 10s);
    task_.reset();
    stop_sender_.reset();
    server_->stop();
    server_.reset();
  }

  // Declared first and so destroyed last: the log capture is still in place while the members
  // below are torn down.
  log::ScopedCapture capture_;
  // Declared ahead of the server, the task and the channels, so those are destroyed while the
  // runtime object still exists.
  runtime::Runtime runtime_{2};
  std::shared_ptr<relay_sim::QuicServer> server_;
  std::shared_ptr<RelayRecord> record_;
  std::optional<ws_client::FeedReceivers> receivers_;
  std::optional<runtime::StopSender> stop_sender_;
  std::optional<runtime::TaskHandle> task_;
  // Shared with the running task, which sets it once subscribed and clears it by the time it has
  // ended.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<feed_health::FeedHealth> health_ = std::make_shared<feed_health::FeedHealth>();
};

// --- sequence tracking ---

TEST(TrackSequence, LogsForwardGapsOnlyAndAlwaysStores) {
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::vector<std::string> gaps;
  };
  // The gap is the new number minus the last one, minus one: 10 then 110 gives 99. In {5, 4, 6}
  // the step back is stored without a message, so 6 is compared with 4 and one message counts as
  // missed.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {}},
      {{3, 5}, {"L2 QUIC seq gap: 1 messages missed (last=3, got=5)"}},
      {{5, 4, 6}, {"L2 QUIC seq gap: 1 messages missed (last=4, got=6)"}},
      {{9}, {}},         // the first message never counts as a gap
      {{7, 0, 12}, {}},  // 0 resets the tracker
      {{7, 7, 8}, {}},   // a repeat is stored silently
      {{10, 110}, {"L2 QUIC seq gap: 99 messages missed (last=10, got=110)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seqs));
    log::ScopedCapture capture;
    // Zero means that nothing has been seen yet, which is why the first number of a case never
    // reports a gap.
    std::uint64_t last = 0;
    for (auto seq : c.seqs) ws_client::track_sequence(seq, last, ws_client::Transport::Quic);
    EXPECT_EQ(last, c.seqs.back());
    EXPECT_EQ(capture.messages(), c.gaps);
  }
}

// --- URL rules ---

TEST_F(QuicClientTest, BadUrlsFailBeforeAnyPacketWithTheirText) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The expected texts show that the port is whatever follows the last colon: `localhost:4433/api`
  // gives the port `4433/api`, while `::1:4433` gives the host `::1` and a valid port, so it fails
  // only at the socket.
  const std::vector<Case> cases = {
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"wss://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://localhost:4433/api", "Invalid port '4433/api': invalid digit found in string"},
      {"quic://localhost:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://localhost:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://localhost:-1", "Invalid port '-1': invalid digit found in string"},
      // A bracketed IPv6 address parses, and the IPv4 socket then cannot reach it.
      {"quic://[::1]:4433", "Address family not supported by protocol"},
      {"quic://::1:4433", "Address family not supported by protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = connect_once(c.url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(QuicClientTest, UnknownHostFailsWithTheResolverText) {
  // The `.invalid` top-level domain is reserved and never resolves. Only the start of the error is
  // compared, because the rest is the resolver's own wording and differs between systems.
  const auto result = connect_once("quic://no-such-host.invalid:4433");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(),
              ::testing::StartsWith("DNS resolution failed for 'no-such-host.invalid': "));
}

// Tells whether the second half of the next test can work: the client uses an IPv4 socket, so a
// host that lists `::1` first for localhost could not reach the relay by name.
bool localhost_resolves_to_ipv4_first() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // On failure there is no list to release, so the early return skips `freeaddrinfo`. On success
  // the family has to be read before the list is freed.
  if (getaddrinfo("localhost", "1", &hints, &found) != 0) return false;
  const bool v4 = found != nullptr && found->ai_family == AF_INET;
  freeaddrinfo(found);
  return v4;
}

TEST_F(QuicClientTest, AddressAndHostNameUrlsBothVerifyTheCertificate) {
  const auto port = serve(subscribed());
  // An IPv4 literal is checked against the certificate's IP entry (and sent without SNI).
  EXPECT_TRUE(connect_once(url(port)).has_value());
  EXPECT_TRUE(logged("L2 QUIC: connected to 127.0.0.1:" + std::to_string(port)));
  // The skip comes after the address case, so that half is checked on every machine.
  if (!localhost_resolves_to_ipv4_first())
    GTEST_SKIP() << "localhost does not resolve to IPv4 first here";
  // A host name, with the "+" the port parser accepts.
  EXPECT_TRUE(connect_once("quic://localhost:+" + std::to_string(port)).has_value());
}

TEST_F(QuicClientTest, CertificateForAnotherNameIsRefused) {
  const auto port = serve(subscribed(), /*wrong_certificate=*/true);
  // Both forms are tried because an address and a host name are matched against different kinds of
  // certificate entry.
  for (const auto& host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto result = connect_once(url(port, host));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr("invalid peer certificate"));
  }
  // The refusal happens inside the handshake, so the client must not have announced a connection
  // in either round.
  EXPECT_THAT(capture_.messages(), Not(Contains(HasSubstr("connected to"))));
}

TEST_F(QuicClientTest, UntrustedCertificateIsRefused) {
  const auto port = serve(subscribed());
  ::unsetenv("SSL_CERT_FILE");
  const auto result = connect_once(url(port));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("invalid peer certificate"));
}

// --- auth and subscribe ---

TEST_F(QuicClientTest, ControlLinesAreExactAndTheKeyIsNeverLogged) {
  struct Case {
    std::optional<std::string> key;
    bool luld;
    std::vector<std::string> lines;
  };
  // A missing key and an empty key look the same on the wire: both send an empty `api_key`. LULD
  // adds a third line after the normal subscription and does not replace it.
  const std::vector<Case> cases = {
      {"k3y-secret",
       false,
       {R"({"action":"auth","api_key":"k3y-secret"})",
        R"({"action":"subscribe","symbol":"ACME"})"}},
      {std::nullopt,
       true,
       {R"({"action":"auth","api_key":""})", R"({"action":"subscribe","symbol":"ACME"})",
        R"({"action":"subscribe_luld","symbol":"ACME"})"}},
      {"",
       false,
       {R"({"action":"auth","api_key":""})", R"({"action":"subscribe","symbol":"ACME"})"}},
  };
  const auto port = serve(subscribed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    record_->lines.clear();
    capture_.clear();
    // One relay serves all the cases, so `ended` keeps growing. Remembering its size lets the wait
    // below recognise this connection's own entry.
    const auto ended = record_->copy(record_->ended).size();
    ASSERT_TRUE(connect_once(url(port), c.key, c.luld).has_value());
    // The relay records a connection's end after its last line: nothing more can follow.
    ASSERT_TRUE(wait_for([&] { return record_->copy(record_->ended).size() > ended; }));
    EXPECT_EQ(record_->copy(record_->lines), c.lines);
    EXPECT_THAT(capture_.messages(),
                Contains(c.luld ? "L2 QUIC: authenticated and subscribed to ACME (with LULD)"
                                : "L2 QUIC: authenticated and subscribed to ACME"));
  }
  for (const auto& line : capture_.lines()) EXPECT_THAT(line, Not(HasSubstr("k3y-secret")));
}

TEST_F(QuicClientTest, AuthReplyRules) {
  struct Case {
    std::string name;
    std::string reply;
    bool finish;
    std::optional<std::string> error;  // empty: accepted
  };
  // The quoted word is 4 bytes and the padding 4,092. With a newline after it, this is the longest
  // reply accepted, so the newline does not count towards the limit. One more byte in its place is
  // refused without waiting for the line to end.
  const std::string long_ok = "\"ok\"" + std::string(4092, ' ');  // 4,096 bytes
  // The reply is not parsed as JSON: `"ok"` with its quotes may appear as a key, as a value or
  // alone. In the last case the four bytes of `"ok"` are valid, so the bad byte is reported at
  // index 4.
  const std::vector<Case> cases = {
      {"ok as a value", "{\"status\":\"ok\"}\n", false, std::nullopt},
      {"ok as a key", "{\"ok\":true}\n", false, std::nullopt},
      {"carriage return kept", "\"ok\"\r\n", false, std::nullopt},
      {"4096 bytes", long_ok + "\n", false, std::nullopt},
      {"upper case", "{\"status\":\"OK\"}\n", false, "QUIC auth failed: {\"status\":\"OK\"}"},
      {"no quotes", "{status:ok}\n", false, "QUIC auth failed: {status:ok}"},
      {"the relay's control characters are escaped", "{\"e\":\"\x1b[2J\rx\"}\n", false,
       "QUIC auth failed: {\"e\":\"\\x1b[2J\\x0dx\"}"},
      {"4097 bytes", long_ok + "x", false, "Response too large"},
      {"stream ends", "\"ok\"", true, "read_line failed: stream finished early"},
      {"not utf-8", "\"ok\"\xff\n", false, "invalid utf-8 sequence from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = serve({step::Line{}, step::Reply{c.reply, c.finish}});
    const auto result = connect_once(url(port));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    server_->stop();
  }
}

TEST_F(QuicClientTest, RelayClosingBeforeTheReplyFailsTheRead) {
  // Reading the auth line first puts the close at the moment when the client is waiting for its
  // reply. The code and the reason both appear in the error, as `7 (no)`.
  const auto port = serve({step::Line{}, step::Close{7, "no"}});
  const auto result = connect_once(url(port));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "read_line failed: closed by peer: 7 (no)");
}

// --- data ---

TEST_F(QuicClientTest, DatagramsAndStreamsShareOneTrackerAndDispatcher) {
  std::string big = depth(7, 7);
  big.resize(1'000'000, '\0');           // bytes after the first value are ignored
  const auto pause = step::Sleep{60ms};  // keeps datagrams and streams in a known order
  // The numbers 1, 2, 3, 5, 7 and 8 alternate between the two transports. With one shared tracker
  // just two gaps appear, 3 to 5 and 5 to 7. Separate trackers would also report 1 to 3 on the
  // datagram side.
  const auto port = serve(subscribed({
      step::Datagram{depth(1, 1)},
      pause,
      step::Stream{relay_sim::length_prefixed(trade(2, 11.5))},
      pause,
      step::Datagram{depth(3, 3)},
      pause,
      step::Stream{relay_sim::length_prefixed(depth(5, 5))},  // seq 4 missing
      pause,
      step::Datagram{std::string("\xc1", 1)},
      step::Stream{relay_sim::length_prefixed("\x93\x01\x02\x03")},
      step::Stream{"\x00\x00", true},             // ends inside the length: dropped silently
      step::Stream{prefix_of(1'000'001), false},  // too large: dropped, connection stays
      pause,
      step::Stream{relay_sim::length_prefixed(big)},  // exactly the largest accepted
      pause,
      step::Datagram{depth(8, 8)},
  }));
  start_task(url(port));
  // Five, not six, because number 2 is a trade and goes to its own channel. The update at position
  // 8 comes after every bad message, so receiving it shows that the connection outlived them.
  const auto updates = take_depth(5);
  std::vector<std::int32_t> positions;
  for (const auto& u : updates) positions.push_back(u.position);
  EXPECT_EQ(positions, (std::vector<std::int32_t>{1, 3, 5, 7, 8}));
  const auto trades = receivers_->trade.try_receive();
  ASSERT_TRUE(trades.has_value());
  EXPECT_EQ(trades->price, 11.5);

  const auto messages = capture_.messages();
  EXPECT_THAT(messages, Contains("L2 QUIC seq gap: 1 messages missed (last=3, got=5)"));
  EXPECT_THAT(messages, Contains("L2 QUIC seq gap: 1 messages missed (last=5, got=7)"));
  EXPECT_THAT(messages, Contains("QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_THAT(messages, Contains(HasSubstr("Failed to decode QUIC datagram: ")));
  EXPECT_THAT(messages, Contains(HasSubstr("Failed to decode QUIC stream payload: ")));
  EXPECT_THAT(messages, Not(Contains(HasSubstr("connection error"))));
  EXPECT_TRUE(connected_->load());
  // The short stream left no trace, and every line is under the client's own target.
  const std::vector<std::string> expected_starts = {"L2 QUIC: connected to ",
                                                    "L2 QUIC: authenticated and subscribed to ACME",
                                                    "L2 QUIC seq gap: ",
                                                    "QUIC reliable stream payload too large: ",
                                                    "Failed to decode QUIC datagram: ",
                                                    "Failed to decode QUIC stream payload: "};
  std::size_t client_lines = 0;
  for (const auto& line : capture_.lines()) {
    const auto at = line.find(" ladderline::quic_client: ");
    // Lines logged under other targets, such as the relay's, are left out of the check and the
    // count.
    if (at == std::string::npos) continue;
    ++client_lines;
    const auto message = line.substr(at + std::string(" ladderline::quic_client: ").size());
    EXPECT_TRUE(std::ranges::any_of(expected_starts, [&](const auto& start) {
      return message.starts_with(start);
    })) << message;
  }
  // One line each for connecting and subscribing, two gaps, one oversized message and two failed
  // decodes.
  EXPECT_EQ(client_lines, 7u);
}

// Back-to-back datagrams share packets and the packets reach the socket together, so the
// client reads them many per system call: each arrives once and in order. Few enough that the
// smallest receive buffer a kernel grants still holds them all.
TEST_F(QuicClientTest, DatagramBurstArrivesWholeAndInOrder) {
  constexpr std::int32_t kDatagrams = 400;
  std::vector<Step> burst;
  for (std::int32_t i = 1; i <= kDatagrams; ++i)
    burst.push_back(step::Datagram{depth(static_cast<std::uint64_t>(i), i)});
  start_task(url(serve(subscribed(std::move(burst)))));
  std::vector<std::int32_t> positions;
  for (const auto& u : take_depth(kDatagrams, 30s)) positions.push_back(u.position);
  // The expected list is 1 to 400. Comparing whole lists catches a lost, repeated or swapped
  // datagram in a single check.
  std::vector<std::int32_t> expected(kDatagrams);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(positions, expected);
  EXPECT_THAT(capture_.messages(), Not(Contains(HasSubstr("seq gap"))));
}

// However many streams the relay opens over a connection's life, and however it opens them
// (one by one; many before the client has read the first; a later stream's frames before an
// earlier one's, so that QUIC opens the earlier one implicitly), every message arrives, and
// the datagram after them too.
TEST_F(QuicClientTest, EveryServerStreamIsReadHoweverManyTheRelayOpens) {
  constexpr std::int32_t kStreams = 300;
  struct Case {
    std::string name;
    // Turns the framed messages into relay steps. The cases differ only in this, so they share the
    // same input and the same expectations.
    std::function<std::vector<Step>(std::vector<std::string>)> send;
  };
  const std::vector<Case> cases = {
      {"one by one",
       [](std::vector<std::string> messages) {
         std::vector<Step> steps;
         for (auto& m : messages) steps.push_back(step::Stream{std::move(m)});
         return steps;
       }},
      {"many at once",
       [](std::vector<std::string> messages) {
         return std::vector<Step>{step::Streams{std::move(messages), false}};
       }},
      {"many at once, newest first",
       [](std::vector<std::string> messages) {
         return std::vector<Step>{step::Streams{std::move(messages), true}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    for (std::int32_t i = 1; i <= kStreams; ++i)
      messages.push_back(relay_sim::length_prefixed(depth(i, i)));
    auto steps = c.send(std::move(messages));
    // The closing datagram takes the next number, 301, and shows that the client still reads
    // datagrams after handling all those streams.
    steps.push_back(step::Datagram{depth(kStreams + 1, kStreams + 1)});
    start_task(url(serve(subscribed(std::move(steps)))));
    const auto updates = take_depth(kStreams + 1, 30s);
    std::vector<std::int32_t> positions;
    for (const auto& u : updates) positions.push_back(u.position);
    // Separate streams have no order among themselves, so the positions are sorted first. A lost
    // or repeated message still makes the lists differ.
    std::ranges::sort(positions);
    std::vector<std::int32_t> expected(kStreams + 1);
    std::iota(expected.begin(), expected.end(), 1);
    ASSERT_EQ(positions, expected) << positions.size() << " arrived";
    EXPECT_THAT(capture_.messages(), Not(Contains(HasSubstr("connection error"))));
    // The next case needs a new relay with another script, and a task and channels of its own.
    end_task_and_relay();
  }
}

// The relay pushes stream data while the receive loop is held in a dispatch (the depth
// channel is full and nobody reads it): the client grants no more room than its bound, and
// once the loop moves again every message still arrives.
TEST_F(QuicClientTest, StreamBytesWaitingForTheReceiveLoopStayBounded) {
  constexpr std::size_t kMessages = 20;
  std::string big = depth(3, 3);
  big.resize(kMaxStreamMessage, '\0');  // bytes after the first value are ignored
  const auto port = serve(subscribed({
      step::Datagram{depth(1, 1)},  // fills the channel
      step::Datagram{depth(2, 2)},  // holds the loop in its dispatch
      step::Streams{std::vector<std::string>(kMessages, relay_sim::length_prefixed(big))},
  }));
  // With room for one update, the first datagram fills the channel and the second blocks the
  // receive loop in its dispatch, so nothing takes stream data from the connection while the relay
  // keeps pushing.
  start_task(url(port), "k3y-secret", false, /*depth_capacity=*/1);
  // Either the relay has sent everything (nothing bounds the client) or the client's credit
  // holds it back.
  const std::uint64_t everything = kMessages * (4 + std::uint64_t{kMaxStreamMessage});
  ASSERT_TRUE(wait_for(
      [&] {
        // Locks directly instead of using `copy_value`, so that both fields come from the same
        // update by the watcher.
        std::lock_guard lock(record_->mutex);
        return record_->stream_bytes_sent >= everything || record_->waiting_for_credit;
      },
      20s))
      << record_->copy_value(record_->stream_bytes_sent) << " stream bytes sent";
  {
    std::lock_guard lock(record_->mutex);
    // The upper limit is the client's bound. The lower one makes sure that the relay really pushed
    // at least a full message's worth of data, so the test cannot pass just because little was
    // sent.
    EXPECT_LE(record_->stream_bytes_sent, kMaxBufferedStreamBytes);
    EXPECT_GE(record_->stream_bytes_sent, kMaxStreamMessage);
  }
  // Reading the channel frees the blocked loop, which lets the client grant more credit. All 22
  // updates must then arrive: the two datagrams and the 20 large messages.
  EXPECT_EQ(take_depth(2 + kMessages, 30s).size(), 2 + kMessages);
}

TEST_F(QuicClientTest, StalledStreamMessageGivesWayToTheStopSignal) {
  // Announces 100 bytes, sends 10 and leaves the stream open, so the client can neither complete
  // the message nor see an end.
  const auto port = serve(subscribed({step::Stream{prefix_of(100) + "only ten b", false}}));
  start_task(url(port));
  ASSERT_TRUE(wait_for([&] { return connected_->load(); }));
  std::this_thread::sleep_for(200ms);  // the loop is now inside the stream read
  const auto asked = std::chrono::steady_clock::now();
  stop_sender_->send(true);
  run_sync(task_->join(), 5s);
  // The 5 s limit on the join only guards against a hang. The actual requirement is that the stop
  // signal interrupts the pending read within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_THAT(capture_.messages(), Contains("L2 QUIC: shutdown signal for ACME"));
}

TEST_F(QuicClientTest, StalledStreamMessageIsDroppedAfterItsTimeout) {
  // The datagram is sent about 100 ms after the stalled stream, so the client is already inside
  // that read and cannot deliver the update until it gives up on the stream.
  const auto port = serve(subscribed({step::Stream{prefix_of(100) + "only ten b", false},
                                      step::Sleep{100ms}, step::Datagram{depth(1, 1)}}));
  const auto started = std::chrono::steady_clock::now();
  start_task(url(port));
  std::vector<book::DepthUpdate> updates;
  ASSERT_TRUE(wait_for(
      [&] {
        if (auto update = receivers_->depth.try_receive()) updates.push_back(std::move(*update));
        return !updates.empty();
      },
      kStreamReadTimeout + 5s));
  // Timing starts before the connection is made, so it includes the handshake. The 500 ms of slack
  // keeps small timer differences from failing the test, while an update that did not wait for the
  // timeout would still be far too early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kStreamReadTimeout - 500ms);
  EXPECT_THAT(capture_.messages(), Not(Contains(HasSubstr("connection error"))));
}

TEST_F(QuicClientTest, ShutdownWhileSubscribedClosesWithShutdownReason) {
  const auto port = serve(subscribed({step::Datagram{depth(1, 1)}}));
  start_task(url(port));
  // Receiving an update proves that the client has reached its receive loop before the signal is
  // sent.
  ASSERT_EQ(take_depth(1).size(), 1u);
  stop_sender_->send(true);
  run_sync(task_->join(), 10s);
  EXPECT_TRUE(logged("L2 QUIC: shutdown signal for ACME"));
  EXPECT_TRUE(logged("L2 QUIC: clean disconnect for ACME"));
  EXPECT_THAT(capture_.messages(), Not(Contains(HasSubstr("reconnecting"))));
  EXPECT_FALSE(connected_->load());
  // The relay notices the close a little after the client's task has ended, so the record needs
  // its own wait.
  ASSERT_TRUE(wait_for([&] { return !record_->copy(record_->closes).empty(); }));
  EXPECT_EQ(record_->copy(record_->closes).front(), "code 0: shutdown");
  // The task dropped its senders: the channels end for their readers.
  EXPECT_TRUE(receivers_->depth.ended());
}

// --- lifecycle ---

TEST_F(QuicClientTest, ShutdownBeforeConnectEndsAtOnce) {
  auto [sender, receiver] = runtime::make_stop_signal();
  // The signal is given before the task exists, so the task must look at its current value and not
  // just wait for a change.
  sender.send(true);
  auto feeds = ws_client::make_feeds();
  run_sync(subscribe("quic://127.0.0.1:9", std::nullopt, kSymbol, false, std::move(receiver),
                     connected_, std::move(feeds.senders)));
  // Comparing the whole log shows that no connection was tried: an attempt would have left further
  // messages.
  EXPECT_EQ(capture_.messages(),
            std::vector<std::string>{"L2 QUIC task: shutdown before connect for ACME"});
}

TEST_F(QuicClientTest, ShutdownDuringHandshakeIsACleanEndWithoutReconnect) {
  // A UDP socket that never answers: the handshake waits.
  asio::ip::udp::socket silent(runtime_.context(),
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 makes the system choose a free one. The socket has to stay open during the test, since
  // a closed port could be reported back as unreachable and end the handshake early.
  start_task(url(silent.local_endpoint().port()));
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  stop_sender_->send(true);
  run_sync(task_->join(), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // The list must hold exactly this message, which rules out both a connection notice and a
  // reconnect.
  EXPECT_EQ(capture_.messages(), std::vector<std::string>{"L2 QUIC: clean disconnect for ACME"});
}

TEST_F(QuicClientTest, ShutdownWhileWaitingForTheAuthReplyIsACleanEnd) {
  const auto port = serve({step::Line{}});  // never answers
  start_task(url(port));
  // Once the relay has recorded the auth line, the client has nothing left to do but wait for the
  // reply.
  ASSERT_TRUE(wait_for([&] { return !record_->copy(record_->lines).empty(); }));
  const auto asked = std::chrono::steady_clock::now();
  stop_sender_->send(true);
  run_sync(task_->join(), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_THAT(capture_.messages(), Contains("L2 QUIC: clean disconnect for ACME"));
  EXPECT_THAT(capture_.messages(), Not(Contains(HasSubstr("reconnecting"))));
}

TEST_F(QuicClientTest, RelayCloseIsAnErrorAndTheTaskReconnectsAfterThreeSeconds) {
  const auto port = serve(subscribed({step::Close{0, "bye"}}));
  start_task(url(port));
  ASSERT_TRUE(logged("L2 QUIC disconnected for ACME, reconnecting in 3s..."));
  const auto messages = capture_.messages();
  // The same failure is logged twice: first by the reader, then by the task with the symbol in
  // front of it. Code 0 makes no difference, since a close by the relay counts as an error.
  EXPECT_THAT(messages, Contains("QUIC datagram read error: closed by peer: 0 (bye)"));
  EXPECT_THAT(
      messages,
      Contains(
          "L2 QUIC connection error for ACME: QUIC datagram read error: closed by peer: 0 (bye)"));
  ASSERT_TRUE(wait_for([&] { return record_->copy(record_->opened).size() >= 2; }, 6s));
  const auto opened = record_->copy(record_->opened);
  const auto ended = record_->copy(record_->ended);
  // Guards the index below: `ended[0]` is read right after, and an empty vector would make that
  // undefined.
  ASSERT_FALSE(ended.empty());
  // Measured on the relay's side, from the end of the first connection to the start of the second.
  // The range around 3 s allows for timer differences below and for the new handshake above.
  EXPECT_GE(opened[1] - ended[0], 2900ms);
  EXPECT_LT(opened[1] - ended[0], 4500ms);
}

TEST_F(QuicClientTest, RelayWordsReachTheLogAndTheWindowCleaned) {
  // The reason tries to forge a log line with a newline and to clear a terminal with an escape
  // sequence. Both bytes must come out as text, `\x0a` and `\x1b`, in the log and in the health
  // state.
  const auto port = serve(subscribed({step::Close{4000, "bye\n2026-01-01 INFO x: \x1b[2J"}}));
  start_task(url(port));
  ASSERT_TRUE(logged("L2 QUIC disconnected for ACME, reconnecting in 3s..."));
  for (const auto& message : capture_.messages()) {
    EXPECT_EQ(message.find_first_of("\n\r\x1b"), std::string::npos) << message;
  }
  EXPECT_THAT(capture_.messages(),
              Contains("QUIC datagram read error: closed by peer: 4000 (bye\\x0a2026-01-01 INFO "
                       "x: \\x1b[2J)"));
  const auto shown = health_->evaluate(feed_health::Clock::now());
  EXPECT_EQ(shown.state, feed_health::State::Reconnecting);
  EXPECT_EQ(shown.reason, "relay closed the connection (4000 bye\\x0a2026-01-01 INFO x: \\x1b[2J)");
  EXPECT_EQ(shown.session, 1u);
  // A missing value becomes 99 and fails the comparison, so this also checks that a retry time is
  // set.
  EXPECT_LE(shown.retry_in_s.value_or(99), 3);
}

TEST_F(QuicClientTest, ConsumerGoneIsACleanDisconnectAndTheTaskReconnects) {
  const auto port = serve(subscribed({step::Datagram{depth(1, 1)}}));
  auto feeds = ws_client::make_feeds();
  // Overwriting the receiver destroys the original one, so the client's depth sender has no reader
  // left. The new receiver belongs to another channel and only fills the field.
  feeds.receivers.depth =
      runtime::make_channel<book::DepthUpdate>(1).second;  // the depth task is gone
  auto [sender, receiver] = runtime::make_stop_signal();
  stop_sender_.emplace(std::move(sender));
  task_ = runtime::spawn(runtime_.executor(),
                         subscribe(url(port), std::nullopt, kSymbol, false, std::move(receiver),
                                   connected_, std::move(feeds.senders)));
  ASSERT_TRUE(logged("L2 QUIC: clean disconnect for ACME"));
  EXPECT_TRUE(logged("L2 QUIC disconnected for ACME, reconnecting in 3s..."));
  ASSERT_TRUE(wait_for([&] { return !record_->copy(record_->closes).empty(); }));
  // The empty reason sets this close apart from a requested stop, which sends `shutdown`. The task
  // was not asked to end, so it goes on to reconnect.
  EXPECT_EQ(record_->copy(record_->closes).front(), "code 0: ");
  EXPECT_TRUE(wait_for([&] { return record_->copy(record_->opened).size() >= 2; }, 6s));
}

TEST_F(QuicClientTest, StopDuringTheWaitEndsTheTaskBeforeTheTimer) {
  const auto port = serve(subscribed({step::Close{0, "bye"}}));
  start_task(url(port));
  ASSERT_TRUE(logged("L2 QUIC disconnected for ACME, reconnecting in 3s..."));
  const auto asked = std::chrono::steady_clock::now();
  stop_sender_->send(false);  // any change ends the wait
  run_sync(task_->join(), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // The relay saw a single connection, so the interrupted wait ended the task and did not bring
  // the retry forward.
  EXPECT_EQ(record_->copy(record_->opened).size(), 1u);
}

}  // namespace
}  // namespace ladderline::quic_client
