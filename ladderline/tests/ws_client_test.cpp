/*
 * Runs the relay client's subscribe() as a task and judges it from outside by four things: the
 * records on its feed channels, its captured log lines, its connection flag and health, and the
 * frames the simulator recorded. A test usually starts a scripted simulator, starts the client
 * with the reported port, waits for an effect and then stops the client through the stop signal.
 * The client takes the sending ends of the feeds with it, so a test that runs several cases has to
 * renew the fixture's state between them. Sequence tracking, URL parsing and key masking are
 * tested directly, without a network.
 */
#include "ladderline/ws_client.hpp"

// The WebSocket relay client against the real ladderline-relay-sim on loopback: real sockets,
// real TLS with a CA made at test time. Every wait is bounded; the client task is stopped and
// the simulator killed when a test ends.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "ladderline/log.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sim_process.hpp"
#include "test_support/test_ca.hpp"
#include "ws_connection.hpp"

namespace ladderline::ws_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using test_support::SimProcess;
using test_support::TempDir;

// Every URL of these tests carries this key: no captured log line may ever show it.
constexpr std::string_view kKey = "k3y-Secret-7QX";
constexpr std::string_view kSymbol = "AAPL";

// Polls until `done` holds or the time is up, with one last check after the deadline. Callers pass
// a shorter or longer bound where the time itself matters.
bool eventually(const std::function<bool()>& done, Clock::duration timeout = 5s) {
  for (const auto until = Clock::now() + timeout; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A loopback listener that never accepts: a connection attempt to it hangs in the upgrade.
class SilentListener {
 public:
  // Port 0 lets the system choose a free port. The kernel completes TCP connections into the
  // listen queue by itself, so a client counts as connected before take_connection() is called.
  SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // With a non-blocking acceptor, accept() reports an error at once when nobody has connected,
    // which lets tests poll take_connection().
    acceptor_.non_blocking(true);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Takes one queued connection, if a client has connected.
  bool take_connection() {
    boost::system::error_code ec;
    auto socket = acceptor_.accept(ec);
    if (!ec) socket.non_blocking(true, ec);
    // Keeping the socket keeps the connection open. If it were destroyed here, the client would
    // see a closed connection instead of a relay that stays silent.
    if (!ec) held_.push_back(std::move(socket));
    return !ec;
  }
  // Whether the last connection taken has sent a whole HTTP request (left unread): its client
  // now waits for the answer.
  bool request_complete() {
    if (held_.empty()) return false;
    std::string head(4096, '\0');
    boost::system::error_code ec;
    // Peeking leaves the bytes in the socket, so each poll sees the request from its beginning,
    // even if it arrives in pieces.
    const auto n =
        held_.back().receive(boost::asio::buffer(head), boost::asio::socket_base::message_peek, ec);
    // An empty line ends the head of an HTTP request. The search covers the first 4096 bytes.
    return !ec && head.substr(0, n).find("\r\n\r\n") != std::string::npos;
  }

 private:
  // Declared first and so destroyed last: the acceptor and the held sockets need their io_context
  // until they are closed.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
};

// A port with nothing listening on it.
unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The number is read while the acceptor still holds the port; the return then closes it, and
  // connecting there is refused.
  return acceptor.local_endpoint().port();
}

std::string relay_url(unsigned short port, std::string_view key = kKey,
                      std::string_view scheme = "ws", std::string_view host = "127.0.0.1") {
  // The key goes into the query as it is, without escaping.
  return fmt::format("{}://{}:{}/api/ws/l2?api_key={}", scheme, host, port, key);
}

// The log line of the client at `level` ("DEBUG", "INFO", "WARN", "ERROR") with `message`.
std::string client_line(std::string_view level, std::string_view message) {
  // The level is right-aligned to five characters, so "WARN" gives two spaces before it and
  // "ERROR" one. Comparisons against whole log lines depend on this.
  return fmt::format(" {:>5} ladderline::ws_client: {}", level, message);
}

template <typename T>
std::vector<T> take_all(runtime::Receiver<T>& receiver) {
  // Takes what is queued at this moment and does not wait. Use it once something later on the same
  // connection has been received.
  std::vector<T> out;
  while (auto record = receiver.try_receive()) out.push_back(std::move(*record));
  return out;
}

// Waits until `receiver` has produced `count` records (collected into `into`).
template <typename T>
bool receive(runtime::Receiver<T>& receiver, std::vector<T>& into, std::size_t count,
             Clock::duration timeout = 5s) {
  return eventually(
      [&] {
        while (auto record = receiver.try_receive()) into.push_back(std::move(*record));
        return into.size() >= count;
      },
      timeout);
}

class WsClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after a failed ASSERT too, so a test that stops half-way still has its client ended and
    // its log checked.
    end_client();
    unsetenv("SSL_CERT_FILE");
  }

  // Ends the client (a gone stop sender ends the task wherever it is) and checks its log.
  void end_client() {
    // Does nothing if the test has already dropped the sender.
    stop_.reset();
    // Also holds when no client was started, because an empty task handle counts as finished.
    EXPECT_TRUE(ends_within(5s)) << "the client task did not end";
    // Every test that uses this fixture passes through here, so the rule about the key is checked
    // on all log lines, not just in the tests about failures.
    for (const auto& line : capture_.lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << "the API key reached the log: " << line;
    }
    // Only a failed test prints the log and the simulator's output.
    if (HasFailure()) {
      for (const auto& line : capture_.lines()) std::cerr << "log: " << line << "\n";
      if (sim_) std::cerr << "simulator output:\n" << sim_->output();
    }
  }

  // Fresh client state for the next case of a table (the simulator is the caller's).
  void next_case() {
    // The old client has to end first: its last lines still belong to the old case, and clearing
    // the log before that would let them leak into the next one.
    end_client();
    capture_.clear();
    // The previous sending ends were moved into the old task, so new channels are needed.
    // Receivers dropped by the last case come back this way too.
    feeds_ = make_feeds();
    stop_.emplace();
    // The receiver must come from the new sender; one left from the old sender would read as
    // stopped from the start.
    stop_rx_ = stop_->subscribe();
    // A new flag object rather than a reset one: the old task shares ownership of the previous
    // flag, not of this one.
    connected_ = std::make_shared<std::atomic<bool>>(false);
    health_ = std::make_shared<feed_health::FeedHealth>();
  }

  // Evaluated for the present moment, so time-dependent fields such as the seconds until the retry
  // can differ between two calls.
  feed_health::Health health() const { return health_->evaluate(feed_health::Clock::now()); }

  // Starts the simulator with `args`, recording what the client sends; returns its port.
  unsigned short start_sim(std::vector<std::string> args, std::optional<std::string> script = {}) {
    record_path_ = dir_.path() / "record.jsonl";
    // Port 0 leaves the choice of a free port to the system; the simulator prints the chosen one,
    // and port() below waits for that line.
    args.insert(args.end(), {"--ws-port", "0", "--record", record_path_.string()});
    if (script) args.insert(args.end(), {"--script", dir_.write("script.jsonl", *script).string()});
    // The new simulator is started before the assignment destroys the previous one, if there is
    // still one.
    sim_ = std::make_unique<SimProcess>(RELAY_SIM_PATH, std::move(args));
    const auto port = sim_->port();
    if (!port) ADD_FAILURE() << "the simulator did not start:\n" << sim_->output();
    return port.value_or(0);
  }

  void start_client(std::string url, bool subscribe_luld = false) {
    // Moves the sending ends into the task, so there is one start per make_feeds(): call
    // next_case() before starting another client. Once the task drops these ends, each channel
    // ends for its reader as soon as it is drained.
    task_ = runtime::spawn(rt_.executor(),
                           subscribe(std::string(kSymbol), std::move(url), stop_rx_, connected_,
                                     std::move(feeds_.senders), subscribe_luld, health_),
                           "ws_client test");
  }

  bool ends_within(Clock::duration timeout) {
    return eventually([&] { return task_.finished(); }, timeout);
  }

  // What the client sent, as the simulator recorded it.
  std::vector<Json> records() {
    std::vector<Json> out;
    std::ifstream file(record_path_);
    for (std::string line; std::getline(file, line);) {
      // The simulator may be writing while the file is read. A half-written last line fails to
      // parse without throwing and is skipped; the next poll finds it complete.
      auto json = Json::parse(line, nullptr, false);
      if (!json.is_discarded()) out.push_back(std::move(json));
    }
    return out;
  }

  // Connections are numbered from 1, so the default selects the first; the reconnect test asks for
  // number 2.
  std::vector<Json> records_of(std::string_view kind, int conn = 1) {
    std::vector<Json> out;
    for (auto& record : records()) {
      if (record.value("kind", "") == kind && record.value("conn", 0) == conn)
        out.push_back(record);
    }
    return out;
  }

  bool logged(std::string_view level, std::string_view message) {
    return count_logged(level, message) > 0;
  }

  std::size_t count_logged(std::string_view level, std::string_view message) {
    const std::string want = client_line(level, message);
    std::size_t n = 0;
    // Compares the end of the line: the timestamp in front is ignored, while level and message
    // must match completely.
    for (const auto& line : capture_.lines()) n += line.ends_with(want) ? 1 : 0;
    return n;
  }

  // Client lines whose message starts with `prefix`.
  std::vector<std::string> lines_starting(std::string_view level, std::string_view prefix) {
    const std::string want = client_line(level, prefix);
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      const auto at = line.find(want);
      // Cuts away everything before the message. `want` ends with the prefix, so stepping back by
      // the prefix's length returns the message from its first character.
      if (at != std::string::npos) out.push_back(line.substr(at + want.size() - prefix.size()));
    }
    return out;
  }

  // Members are destroyed in reverse order: the runtime goes before the simulator, the directory
  // and the log capture that its tasks make use of.
  log::ScopedCapture capture_;
  TempDir dir_;
  fs::path record_path_;
  std::unique_ptr<SimProcess> sim_;
  runtime::Runtime rt_{2};
  Feeds feeds_ = make_feeds();
  // Optional, so that a test can destroy the sender to imitate an owner that has gone. It must be
  // declared before stop_rx_, whose initialiser subscribes to it.
  std::optional<runtime::StopSender> stop_ = runtime::StopSender();
  runtime::StopReceiver stop_rx_ = stop_->subscribe();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<feed_health::FeedHealth> health_ = std::make_shared<feed_health::FeedHealth>();
  runtime::TaskHandle task_;
};

// --- No network ---

TEST(TrackSequence, LogsOnlyForwardGaps) {
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::vector<std::string> warnings;
  };
  // The number missed is got - last - 1: from 3 to 5 that is one message, from 9 to 12 two.
  // Repeated numbers and steps backwards are not gaps.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {}},
      {{3, 5}, {"L2 seq gap: 1 messages missed (last=3, got=5)"}},
      {{5, 4, 6}, {"L2 seq gap: 1 messages missed (last=4, got=6)"}},
      {{7, 7, 8}, {}},
      {{10}, {}},  // the first number after a (re)connection is never a gap
      {{2, 0, 9, 12}, {"L2 seq gap: 2 messages missed (last=9, got=12)"}},  // 0 turns the check off
      {{UINT64_MAX, 0, 1}, {}},  // no wrap-around into a huge gap
      {{1, 1001}, {"L2 seq gap: 999 messages missed (last=1, got=1001)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.seqs));
    log::ScopedCapture capture;
    // Zero stands for "no number seen yet", which is why a first 10 raises no warning and why a 0
    // in the stream restarts the check.
    std::uint64_t last = 0;
    for (const auto seq : c.seqs) track_sequence(seq, last, Transport::WebSocket);
    // The last number is taken over even when it goes backwards. In 5, 4, 6 the 6 is compared with
    // 4, so one message counts as missed although 5 had arrived.
    EXPECT_EQ(last, c.seqs.back());
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(client_line("WARN", w));
    std::vector<std::string> got;
    // Drops the timestamp and keeps the space after it, so that the rest lines up with
    // client_line().
    for (const auto& line : capture.lines()) got.push_back(line.substr(line.find(' ')));
    EXPECT_EQ(got, want);
  }
}

TEST(RedactUrl, NoCharacterOfTheKeyRemains) {
  struct Case {
    std::string url;
    std::string redacted;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example/api/ws/l2?api_key=abc123", "wss://relay.example/api/ws/l2?api_key=***",
       "abc123"},
      {"ws://h:1/p?x=1&api_key=abc123", "ws://h:1/p?x=1&api_key=***", "abc123"},
      // The key is appended unescaped: '&' or '#' inside it must not end the masking.
      {"ws://h/p?api_key=ab&cd#ef", "ws://h/p?api_key=***", "ab&cd#ef"},
      {"ws://h/api/ws/l2", "ws://h/api/ws/l2", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string redacted = redact_url(c.url);
    EXPECT_EQ(redacted, c.redacted);
    // An empty key has no characters to look for, and size() - 2 would wrap around on it.
    if (!c.key.empty()) {
      // The first and last two characters show a mask that starts too late or stops too early, as
      // it would at the '&' in "ab&cd#ef".
      for (const auto& part : {c.key.substr(0, 2), c.key.substr(c.key.size() - 2)}) {
        EXPECT_EQ(redacted.find(part), std::string::npos) << part;
      }
    }
  }
}

TEST(ParseWsUrl, SplitsForTheConnectAndTheUpgrade) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, target, host_header;
    bool host_is_ip;
  };
  // Together the cases show the defaults: port 80 or 443 by scheme, "/" added when the path is
  // missing, even before a query, and the fragment dropped. Brackets of an IPv6 address are
  // removed for the connect but kept in the Host header. The header names a port only if it is not
  // the scheme's default, so 8443 stays and an explicit 80 goes.
  const std::vector<Case> cases = {
      {"ws://relay.example/api/ws/l2?api_key=k", false, "relay.example", "80",
       "/api/ws/l2?api_key=k", "relay.example", false},
      {"WSS://Relay.example:8443", true, "Relay.example", "8443", "/", "Relay.example:8443", false},
      {"ws://[::1]:9000/p#fragment", false, "::1", "9000", "/p", "[::1]:9000", true},
      {"wss://127.0.0.1?x=1", true, "127.0.0.1", "443", "/?x=1", "127.0.0.1", true},
      {"ws://h:80/", false, "h", "80", "/", "h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = detail::parse_ws_url(c.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->host_is_ip, c.host_is_ip);
  }
  // Ports must be numbers from 1 to 65535, and a user name in the URL is refused. Spaces and line
  // breaks must not pass, since the target is written into the upgrade request, where "\r\n" would
  // begin another header line.
  for (const std::string bad :
       {"ws://", "ws://h:0/", "ws://h:65536", "ws://h:/", "ws://h:8x", "ws://user:pw@h/",
        "ws://h/a b", "ws://h/a\r\nX: y", "ws://[::1/", "ws://[not-v6]/", "http://h/", "h/p"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::parse_ws_url(bad).has_value());
  }
}

TEST(ScrubKey, ErrorTextsThatRepeatTheUrlLoseTheKey) {
  const std::string url = "wss://relay.example/api/ws/l2?api_key=s3cr&t%2Bk";
  // The text repeats the key in three forms: as it stands in the URL, percent-decoded with %2B
  // turned into '+', and cut off at the '&'. All three have to disappear.
  const std::string text = detail::scrub_key(
      "GET wss://relay.example/api/ws/l2?api_key=s3cr&t%2Bk failed; key s3cr&t+k, part s3cr", url);
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
  EXPECT_EQ(text.find("t%2Bk"), std::string::npos) << text;
  EXPECT_EQ(text.find("t+k"), std::string::npos) << text;
  // A text that holds nothing of the key comes back unchanged.
  EXPECT_EQ(detail::scrub_key("Connection refused", url), "Connection refused");
}

// --- Against the simulator ---

TEST_F(WsClientTest, SubscribesWithExactFramesAndTheKeyInTheQuery) {
  for (const bool luld : {false, true}) {
    SCOPED_TRACE(luld ? "with LULD" : "without LULD");
    // The simulator refuses (HTTP 401) a handshake whose query lacks api_key=kKey.
    const auto port = start_sim({"--api-key", std::string(kKey)}, "{\"sleep_ms\":60000}\n");
    start_client(relay_url(port), luld);
    // The flag is set only after the handshake, so reaching this point shows that the key in the
    // query was accepted.
    ASSERT_TRUE(eventually([&] { return connected_->load(); }));
    // The line follows the flag on the task's thread.
    EXPECT_TRUE(eventually([&] {
      return logged(
          "INFO", fmt::format("L2 WS connected, subscribed to AAPL{}", luld ? " (with LULD)" : ""));
    }));

    // A regular stop during streaming: the client clears its flag, logs one line and sends a close
    // frame instead of just dropping the connection.
    stop_->send(true);
    ASSERT_TRUE(ends_within(5s));
    EXPECT_FALSE(connected_->load());
    EXPECT_TRUE(logged("INFO", "L2 WS task: shutdown signal for AAPL, closing"));
    // Frames arrive in order on one connection: once the close is recorded, so is every text.
    ASSERT_TRUE(eventually([&] { return !records_of("close").empty(); }));
    std::vector<std::string> texts;
    for (const auto& r : records_of("text")) texts.push_back(r["payload"]);
    std::vector<std::string> want = {R"({"action":"subscribe","symbol":"AAPL"})"};
    if (luld) want.push_back(R"({"action":"subscribe_luld","symbol":"AAPL"})");
    // Compared as exact text, so the order of the JSON fields and the absence of spaces are part
    // of the check. The LULD request comes second and only if asked for.
    EXPECT_EQ(texts, want);
    EXPECT_TRUE(records_of("close")[0]["code"].is_null()) << "close frame without status code";
    EXPECT_TRUE(records_of("binary").empty());
    // The task has dropped its sending ends: every channel ends for its reader.
    EXPECT_TRUE(feeds_.receivers.depth.ended());
    EXPECT_TRUE(feeds_.receivers.luld.ended());

    next_case();
    sim_.reset();
  }
}

TEST_F(WsClientTest, DeliversEveryKindInOrderAndDropsUndecodableFrames) {
  // The snapshot mixes both forms of a row, array and object. The depth line after the two
  // undecodable frames proves that the connection outlived them.
  const auto port = start_sim({}, R"(
{"type":"snapshot","symbol":"AAPL","bids":[[0,"bid",10.5,300,"NSDQ"],{"position":1,"side":"bid","price":10.4,"size":200}],"asks":[[0,"ask",10.6,100]]}
{"type":"depth","symbol":"AAPL","position":2,"operation":1,"side":"ask","price":10.7,"size":500,"exchange":"ARCA"}
{"type":"trade","symbol":"AAPL","time":"09:30:01","price":10.55,"size":100,"exchange":"IEX"}
{"type":"rt_volume","symbol":"AAPL","total_volume":12345,"vwap":10.52}
{"type":"contract_info","symbol":"AAPL","long_name":"Apple Inc","industry":"Technology","category":"Computers"}
{"type":"depth_status","symbol":"AAPL","message":"Depth delayed"}
{"type":"luld","symbol":"AAPL","limit_up":11.5,"limit_down":9.5,"indicator":"A"}
{"hex":"93010203"}
{"hex":"c1"}
{"type":"depth","symbol":"AAPL","position":0,"operation":2,"side":"bid","price":10.5,"size":0}
)");
  start_client(relay_url(port));

  std::vector<book::DepthUpdate> depth;
  // Five records: three from the snapshot and two single updates. The fifth belongs to the last
  // line of the script, so everything sent before it has been handled and the other channels can
  // be read without waiting.
  ASSERT_TRUE(receive(feeds_.receivers.depth, depth, 5));
  using book::Operation;
  using book::Side;
  // Snapshot rows arrive as inserts, bids before asks. In single updates operation 1 is an update
  // and 2 a delete, and a missing exchange becomes an empty string.
  const std::vector<book::DepthUpdate> want_depth = {
      {0, Side::Bid, Operation::Insert, 10.5, 300, "NSDQ"},
      {1, Side::Bid, Operation::Insert, 10.4, 200, ""},
      {0, Side::Ask, Operation::Insert, 10.6, 100, ""},
      {2, Side::Ask, Operation::Update, 10.7, 500, "ARCA"},
      {0, Side::Bid, Operation::Delete, 10.5, 0, ""},  // after the two undecodable frames
  };
  EXPECT_EQ(depth, want_depth);
  EXPECT_EQ(take_all(feeds_.receivers.trade),
            (std::vector<ibkr::TradeUpdate>{{"09:30:01", 10.55, 100, "IEX"}}));
  EXPECT_EQ(take_all(feeds_.receivers.rt_volume), (std::vector<RtVolume>{{12345.0, 10.52}}));
  EXPECT_EQ(take_all(feeds_.receivers.company_info),
            (std::vector<CompanyInfoRecord>{CompanyInfo{"Apple Inc", "Technology", "Computers"}}));
  EXPECT_EQ(take_all(feeds_.receivers.depth_status), (std::vector<DepthStatus>{"Depth delayed"}));
  EXPECT_EQ(take_all(feeds_.receivers.luld), (std::vector<luld::LuldUpdate>{{11.5, 9.5}}));

  EXPECT_EQ(lines_starting("DEBUG", "Failed to decode msgpack L2 message: ").size(), 2u);
  // Dropped frames neither close the connection nor count in the sequence check.
  EXPECT_TRUE(connected_->load());
  // None of the scripted frames carries a "seq", so nothing here may be taken for a gap.
  EXPECT_TRUE(lines_starting("WARN", "L2 seq gap").empty());
  EXPECT_TRUE(lines_starting("ERROR", "").empty());
}

TEST_F(WsClientTest, WarnsOnSequenceGaps) {
  const auto port = start_sim({}, R"(
{"seq":3,"type":"depth_status","symbol":"AAPL","message":"a"}
{"seq":5,"type":"depth_status","symbol":"AAPL","message":"b"}
{"seq":4,"type":"depth_status","symbol":"AAPL","message":"c"}
{"seq":6,"type":"depth_status","symbol":"AAPL","message":"d"}
)");
  start_client(relay_url(port));
  std::vector<DepthStatus> statuses;
  ASSERT_TRUE(receive(feeds_.receivers.depth_status, statuses, 4));
  // Read without waiting once the fourth record has arrived, so a gap has to be logged before the
  // record that revealed it is passed on.
  EXPECT_EQ(lines_starting("WARN", "L2 seq gap"),
            (std::vector<std::string>{"L2 seq gap: 1 messages missed (last=3, got=5)",
                                      "L2 seq gap: 1 messages missed (last=4, got=6)"}));
  // One message each from 3 to 5 and from 4 to 6; the step back from 5 to 4 adds nothing. Gaps
  // alone leave the feed live.
  EXPECT_EQ(health().missed, 2u);
  EXPECT_EQ(health().state, feed_health::State::Live);
}

TEST_F(WsClientTest, AnswersPingsAndLogsRelayTexts) {
  const auto port = start_sim({}, R"(
{"expect":{"action":"subscribe","symbol":"AAPL"}}
{"text":"{\"type\":\"Ping\"}"}
{"expect":"{\"action\":\"pong\"}","timeout_ms":3000}
{"ping":"hello"}
{"text":"{\"type\":\"Status\",\"msg\":\"x\"}"}
{"text":"{\"type\":\"ping\"}"}
{"text":"not json at all"}
{"type":"depth_status","symbol":"AAPL","message":"end"}
)");
  start_client(relay_url(port));
  std::vector<DepthStatus> end;
  // The last script line works as an end marker: when it arrives, the client has been through all
  // the texts and pings before it.
  ASSERT_TRUE(receive(feeds_.receivers.depth_status, end, 1)) << "a failed expect closes with 4000";

  // The pong travels in the other direction and is recorded by another process, so it may appear a
  // little later than the end marker.
  ASSERT_TRUE(eventually([&] { return !records_of("pong").empty(); }));
  EXPECT_EQ(records_of("pong")[0]["payload_hex"], "68656c6c6f");  // "hello"
  const auto texts = records_of("text");
  // The subscribe and exactly one pong. Only the type "Ping" is answered; the lower-case "ping" is
  // logged as unknown and gets no reply.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1]["payload"], R"({"action":"pong"})");
  EXPECT_TRUE(logged("DEBUG", R"(L2 WS status message: {"type":"Status","msg":"x"})"));
  EXPECT_TRUE(logged("DEBUG", R"(L2 WS unknown text message: {"type":"ping"})"));
  // Text that is not JSON leaves no trace of its content in the log and does not end the
  // connection.
  EXPECT_FALSE(capture_.contains("not json at all"));
  EXPECT_FALSE(capture_.contains("disconnected"));
}

// One way in which the relay ends a connection, and what the client is expected to make of it.
struct LossCase {
  std::string name;
  std::string ending;  // the script line that ends the connection
  bool close_reply;    // the relay closes with a close frame, which the client answers
  std::string reason;  // what the window shows while the client waits
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages.
void PrintTo(const LossCase& c, std::ostream* out) {
  *out << c.name;
}

class WsClientLossTest : public WsClientTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(WsClientLossTest, ReconnectsAndSubscribesAgainAfterFiveSeconds) {
  // Every connection plays the script: it takes the subscribe, then ends.
  const auto port = start_sim({}, R"({"expect":{"action":"subscribe","symbol":"AAPL"}})"
                                  "\n" +
                                      GetParam().ending + "\n");
  start_client(relay_url(port));
  const std::string disconnected = "L2 WS disconnected for AAPL, reconnecting in 5s...";
  ASSERT_TRUE(eventually([&] { return logged("INFO", disconnected); }));
  // Taken just after the log line was noticed, so the reconnect can seem slightly shorter than 5
  // s. The limits of 4.5 s and 6.5 s below leave room for that and for a slow machine.
  const auto lost_at = Clock::now();
  // Copied now, before the second connection adds lines of its own to the log.
  const auto first_connection = capture_.messages();
  EXPECT_FALSE(connected_->load());
  EXPECT_EQ(health().state, feed_health::State::Reconnecting);
  EXPECT_EQ(health().reason, GetParam().reason);
  EXPECT_EQ(health().session, 1u);

  // Allows 8 s because the client waits 5 s before it tries again.
  ASSERT_TRUE(eventually([&] { return !records_of("text", 2).empty(); }, 8s));
  const auto again = Clock::now() - lost_at;
  EXPECT_GE(again, 4500ms);
  EXPECT_LE(again, 6500ms);
  EXPECT_EQ(records_of("text", 2)[0]["payload"], R"({"action":"subscribe","symbol":"AAPL"})");
  EXPECT_TRUE(
      eventually([&] { return count_logged("INFO", "L2 WS connected, subscribed to AAPL") == 2; }));
  // The session number counts successful connections, so it rises from 1 to 2 with the reconnect.
  EXPECT_EQ(health().session, 2u);

  std::vector<std::string> want = {"L2 WS connected, subscribed to AAPL", disconnected};
  if (GetParam().close_reply) {
    // The relay's own close completes only when our close frame answers it; otherwise the
    // simulator logs "close: <error>".
    EXPECT_EQ(sim_->output().find(": close: "), std::string::npos);
  } else {
    // Without a close frame an error line is expected between the connected and the disconnected
    // line, hence the position after the first element.
    want.insert(want.begin() + 1, "L2 WS error: connection closed without a close frame");
  }
  EXPECT_EQ(first_connection, want);
}

// Covers two orderly closes and one dropped connection. In the second case the close reason
// contains a line break and an escape character, which must be shown as \x0a and \x1b so that text
// from the relay cannot start a new line or control a terminal.
INSTANTIATE_TEST_SUITE_P(
    RelayEnds, WsClientLossTest,
    ::testing::Values(LossCase{"CloseFrame", R"({"close":1001,"reason":"going away"})", true,
                               "relay closed the connection (1001 going away)"},
                      LossCase{
                          "CloseWithForgedLine",
                          R"({"close":4000,"reason":"bye\n2026-01-01 INFO x: \u001b[2J"})", true,
                          "relay closed the connection (4000 bye\\x0a2026-01-01 INFO x: \\x1b[2J)"},
                      LossCase{"DroppedTcp", R"({"drop":true})", false, "connection lost"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WsClientTest, ProtocolViolationClosesWithItsCode) {
  // A masked frame from the server (RFC 6455 forbids it): binary, one byte, zero mask key.
  const auto port = start_sim({}, R"({"expect":{"action":"subscribe","symbol":"AAPL"}})"
                                  "\n"
                                  R"({"raw":"82810000000000"})"
                                  "\n");
  start_client(relay_url(port));
  const std::string disconnected = "L2 WS disconnected for AAPL, reconnecting in 5s...";
  ASSERT_TRUE(eventually([&] { return logged("INFO", disconnected); }));
  // The whole list is compared, so any extra line fails too. It holds messages without their
  // level, which is why the ERROR level is checked separately below.
  EXPECT_EQ(capture_.messages(),
            (std::vector<std::string>{"L2 WS connected, subscribed to AAPL",
                                      "L2 WS error: protocol violation: masked frame from server",
                                      disconnected}));
  EXPECT_TRUE(logged("ERROR", "L2 WS error: protocol violation: masked frame from server"));
  EXPECT_FALSE(connected_->load());
  ASSERT_TRUE(eventually([&] { return !records_of("close").empty(); }));
  // 1002 is the WebSocket close code for a protocol error: the client names its reason before it
  // goes, unlike the close without a code after a normal stop.
  EXPECT_EQ(records_of("close")[0]["code"], 1002);
}

TEST_F(WsClientTest, ShutdownBeforeConnectMakesNoAttempt) {
  SilentListener listener;
  // Sent before the task exists. stop_rx_ was subscribed earlier, so the change is already waiting
  // when the client first looks.
  stop_->send(true);
  start_client(relay_url(listener.port()));
  ASSERT_TRUE(ends_within(2s));
  EXPECT_TRUE(logged("INFO", "L2 WS task: shutdown before connect for AAPL"));
  // The task has ended: a connection it had made would be queued at the listener by now.
  EXPECT_FALSE(listener.take_connection());
  // The shutdown line is the only one: no failed connect and no announced retry.
  EXPECT_EQ(capture_.lines().size(), 1u);
}

TEST_F(WsClientTest, AnyStopChangeDuringConnectEndsTheTask) {
  // While connecting, even a false ends the task, unlike during streaming. The lambdas reach stop_
  // through `this` when they are called, so they act on the sender that next_case() has put in
  // place.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"false", [this] { stop_->send(false); }},
      {"true", [this] { stop_->send(true); }},
      {"sender gone", [this] { stop_.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SilentListener listener;  // takes the TCP connection, never answers the upgrade
    start_client(relay_url(listener.port()));
    ASSERT_TRUE(eventually([&] { return listener.take_connection(); }));
    // With the whole request sent, the client is waiting for the answer to its upgrade. Changing
    // the signal earlier might hit the TCP connect instead.
    ASSERT_TRUE(eventually([&] { return listener.request_complete(); }));
    change();
    ASSERT_TRUE(ends_within(2s));
    // Nothing else may be logged: an interrupted connect is neither a failure nor a reason to
    // reconnect.
    EXPECT_EQ(capture_.messages(),
              std::vector<std::string>{"L2 WS task: shutdown during connect for AAPL"});
    EXPECT_FALSE(connected_->load());

    next_case();
  }
}

TEST_F(WsClientTest, StreamingGoesOnAfterFalseAndEndsOnStopOrGoneSender) {
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender gone" : "true");
    // The 300 ms pause leaves time for the false to reach the client before "second" is sent, so
    // that receiving "second" shows the stream went on.
    const auto port = start_sim({}, R"(
{"type":"depth_status","symbol":"AAPL","message":"first"}
{"sleep_ms":300}
{"type":"depth_status","symbol":"AAPL","message":"second"}
)");
    start_client(relay_url(port));
    std::vector<DepthStatus> statuses;
    ASSERT_TRUE(receive(feeds_.receivers.depth_status, statuses, 1));
    stop_->send(false);
    // The vector still holds "first", so a total of two means one more record.
    ASSERT_TRUE(receive(feeds_.receivers.depth_status, statuses, 2));
    EXPECT_FALSE(task_.finished());
    EXPECT_TRUE(connected_->load());

    // Both ways must lead to the same ending: the same log line, a cleared flag and a close frame
    // without a code.
    if (drop_sender) {
      stop_.reset();
    } else {
      stop_->send(true);
    }
    ASSERT_TRUE(ends_within(3s));
    EXPECT_TRUE(logged("INFO", "L2 WS task: shutdown signal for AAPL, closing"));
    EXPECT_FALSE(connected_->load());
    ASSERT_TRUE(eventually([&] { return !records_of("close").empty(); }));
    EXPECT_TRUE(records_of("close")[0]["code"].is_null());

    next_case();
    sim_.reset();
  }
}

TEST_F(WsClientTest, ConnectFailuresAreLoggedWithoutTheKeyAndTheWaitEndsOnStop) {
  const auto refused = closed_port();
  // This simulator expects a different key, so a request with the tests' key gets HTTP 401.
  const auto key_port = start_sim({"--api-key", "the-right-key"}, "{\"sleep_ms\":60000}\n");
  struct Case {
    std::string url;
    std::string line;
    std::string reason;  // what the window shows
  };
  // From a refused connect to an unknown host: each failure gives a detailed log line and a short
  // reason for the window. The last case has no expected line, so only its reason is compared.
  // Names under .invalid are reserved and never resolve.
  const std::vector<Case> cases = {
      {relay_url(refused),
       fmt::format("L2 WS connect failed (ws://127.0.0.1:{0}/api/ws/l2?api_key=***): TCP connect "
                   "to 127.0.0.1:{0} failed: Connection refused",
                   refused),
       "connection refused"},
      {relay_url(key_port),
       fmt::format("L2 WS connect failed (ws://127.0.0.1:{}/api/ws/l2?api_key=***): handshake "
                   "refused: HTTP 401 Unauthorized",
                   key_port),
       "API key rejected"},
      {fmt::format("http://127.0.0.1:1/?api_key={}", kKey),
       "L2 WS connect failed (http://127.0.0.1:1/?api_key=***): unsupported URL scheme (ws or wss "
       "expected)",
       "invalid relay URL"},
      {"", "L2 WS connect failed (): the URL has no ws:// or wss:// scheme", "invalid relay URL"},
      {relay_url(1, kKey, "ws", "nosuch.invalid"), "", "host not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    start_client(c.url);
    ASSERT_TRUE(eventually(
        [&] { return logged("INFO", "L2 WS disconnected for AAPL, reconnecting in 5s..."); }));
    if (!c.line.empty()) {
      EXPECT_EQ(
          capture_.messages(),
          (std::vector<std::string>{c.line, "L2 WS disconnected for AAPL, reconnecting in 5s..."}));
      // messages() does not show the level, so this confirms that a failed connect is a warning.
      EXPECT_EQ(count_logged("WARN", c.line), 1u);
    }
    const auto shown = health();
    EXPECT_EQ(shown.state, feed_health::State::Reconnecting);
    EXPECT_EQ(shown.reason, c.reason);
    // The number belongs to the coming attempt: after the first failure it is already 2.
    EXPECT_EQ(shown.attempt, 2u);
    EXPECT_EQ(shown.retry_in_s, 5);
    stop_->send(true);
    // The client is in its 5 s wait at this point. Ending within 1 s shows that the stop
    // interrupts the wait.
    ASSERT_TRUE(ends_within(1s));
    // The failure and the announced retry remain the only two messages; this also holds for the
    // unknown host, whose text is not compared.
    EXPECT_EQ(capture_.messages().size(), 2u) << "no line and no attempt after the stop";

    next_case();
  }
}

TEST_F(WsClientTest, GoneConsumersEndTheTaskOnlyForDepthTradesAndVolume) {
  struct Case {
    std::string name;
    std::function<void(FeedReceivers&)> drop;
    bool ends;
  };
  // Moving a receiver into a local destroys it at the end of the lambda, which to the client looks
  // like a consumer that has gone.
  const std::vector<Case> cases = {
      {"depth", [](FeedReceivers& r) { auto gone = std::move(r.depth); }, true},
      {"trade", [](FeedReceivers& r) { auto gone = std::move(r.trade); }, true},
      {"rt_volume", [](FeedReceivers& r) { auto gone = std::move(r.rt_volume); }, true},
      {"company_info", [](FeedReceivers& r) { auto gone = std::move(r.company_info); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status line comes last, after a record of each kind that can be dropped. Whether it
    // arrives therefore tells if the client went on past the gone consumer.
    const auto port = start_sim({}, R"(
{"type":"contract_info","symbol":"AAPL","long_name":"Apple Inc","industry":"Technology","category":"Computers"}
{"type":"depth","symbol":"AAPL","position":0,"operation":0,"side":"bid","price":10.5,"size":300}
{"type":"trade","symbol":"AAPL","time":"09:30:01","price":10.55,"size":100}
{"type":"rt_volume","symbol":"AAPL","total_volume":100,"vwap":10.55}
{"type":"depth_status","symbol":"AAPL","message":"last"}
)");
    // Dropped before the client starts, so the first send to that channel already finds no
    // receiver.
    c.drop(feeds_.receivers);
    start_client(relay_url(port));
    if (c.ends) {
      ASSERT_TRUE(ends_within(5s));
      EXPECT_TRUE(logged("DEBUG", "Receiver dropped, closing WS"));
      EXPECT_FALSE(connected_->load());
      ASSERT_TRUE(eventually([&] { return !records_of("close").empty(); }));
      // The client leaves in an orderly way here too, with a close frame that carries no code.
      EXPECT_TRUE(records_of("close")[0]["code"].is_null());
      EXPECT_TRUE(feeds_.receivers.depth_status.ended()) << "nothing after the gone consumer";
      EXPECT_TRUE(take_all(feeds_.receivers.depth_status).empty());
    } else {
      std::vector<DepthStatus> last;
      // The company info was sent first and had nowhere to go, yet the last line still arrives.
      ASSERT_TRUE(receive(feeds_.receivers.depth_status, last, 1));
      EXPECT_FALSE(task_.finished());
      EXPECT_TRUE(connected_->load());
      EXPECT_FALSE(capture_.contains("Receiver dropped"));
      stop_->send(true);
      ASSERT_TRUE(ends_within(3s));
    }

    next_case();
    sim_.reset();
  }
}

// --- TLS ---

TEST_F(WsClientTest, WssVerifiesTheCertificateAndItsHostName) {
  const auto& certs = test_support::test_certificates();
  for (const std::string cert : {"localhost", "wrong", "untrusted"}) {
    SCOPED_TRACE(cert);
    // "untrusted": the relay's chain is sound, but our trust store lacks its CA.
    const bool wrong = cert == "wrong";
    // Has to be set before the client connects, since OpenSSL's default trust store is taken from
    // this variable; TearDown() removes it again. The untrusted case points it at a certificate
    // that did not sign the relay's.
    setenv("SSL_CERT_FILE", (cert == "untrusted" ? certs.wrong_cert : certs.ca).c_str(), 1);
    // In the "wrong" case the relay's certificate passes the trust check, so only the comparison
    // of host names can refuse it.
    const auto port = start_sim({"--tls-cert", wrong ? certs.wrong_cert : certs.good_cert,
                                 "--tls-key", wrong ? certs.wrong_key : certs.good_key},
                                R"({"type":"depth_status","symbol":"AAPL","message":"over TLS"})"
                                "\n");
    // Connects by name rather than by address, because "localhost" is what the certificate is
    // compared with.
    start_client(relay_url(port, kKey, "wss", "localhost"));
    if (cert == "localhost") {
      std::vector<DepthStatus> statuses;
      ASSERT_TRUE(receive(feeds_.receivers.depth_status, statuses, 1));
      EXPECT_EQ(statuses[0], "over TLS");
      EXPECT_TRUE(connected_->load());
      stop_->send(true);
      ASSERT_TRUE(ends_within(3s));
      ASSERT_TRUE(eventually([&] { return !records_of("close").empty(); }));
    } else {
      ASSERT_TRUE(eventually(
          [&] { return logged("INFO", "L2 WS disconnected for AAPL, reconnecting in 5s..."); }));
      const auto failures = lines_starting(
          "WARN", fmt::format("L2 WS connect failed (wss://localhost:{}/api/ws/l2?api_key=***): "
                              "TLS handshake failed: ",
                              port));
      ASSERT_EQ(failures.size(), 1u);
      // Two different checks must be at work: the wrong certificate fails on its name, the
      // untrusted one on its chain. Matching only part of the text leaves room for the TLS
      // library's own wording around it.
      EXPECT_NE(
          failures[0].find(cert == "wrong" ? "hostname mismatch" : "certificate verify failed"),
          std::string::npos)
          << failures[0];
      EXPECT_EQ(health().reason, cert == "wrong" ? "TLS certificate does not match the host"
                                                 : "TLS certificate not trusted");
      EXPECT_FALSE(connected_->load());
      // The relay recorded no opened WebSocket, so the client gave up during the TLS handshake and
      // the URL with the key was never sent.
      EXPECT_TRUE(records_of("open").empty());
    }

    // The client ends before its simulator. In the failing cases it is still waiting to retry, and
    // it must not find the next case's simulator or write into that case's log.
    next_case();
    sim_.reset();
  }
}

}  // namespace
}  // namespace ladderline::ws_client
