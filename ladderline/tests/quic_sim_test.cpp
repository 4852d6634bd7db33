// The QUIC client against the real simulator program (ladderline-relay-sim --quic-port 0), in
// market and scripted mode, over loopback with a CA made at test time.
#include "ladderline/quic_client.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ladderline/log.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sim_process.hpp"
#include "test_support/test_ca.hpp"

namespace ladderline::quic_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The simulator serving QUIC with the test CA's certificate; stopped when the object goes.
class Simulator {
 public:
  // The port is read from the running process, so process_ must be initialised first. If no port
  // is found the constructor throws, and process_, already built, is destroyed during unwinding.
  explicit Simulator(std::vector<std::string> extra)
      : process_(RELAY_SIM_PATH, with_quic(std::move(extra))), port_(process_.quic_port()) {
    if (!port_) {
      throw std::runtime_error("the simulator printed no quic_port line:\n" + process_.output());
    }
  }

  // Dereferencing port_ is valid because the constructor throws when it is empty.
  std::string url() const { return "quic://127.0.0.1:" + std::to_string(*port_); }

 private:
  // Static because it runs while the members are still being initialised. The test's own arguments
  // come last.
  static std::vector<std::string> with_quic(std::vector<std::string> extra) {
    std::vector<std::string> args = test_support::sim_quic_args();
    args.insert(args.end(), {"--ws-port", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Keep this declared before port_: members are initialised in declaration order, and port_ is
  // computed from it.
  test_support::SimProcess process_;
  std::optional<unsigned short> port_;
};

// Runs the client subscription on its own runtime while the test body polls from the main thread.
// A test creates its Simulator first, since start() needs the URL, then watches the receivers, the
// log capture and the connected flag.
class QuicSimTest : public ::testing::Test {
 protected:
  // OpenSSL looks in this variable for its default CA file, so it is set before a test body can
  // start the client.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", test_support::test_certificates().ca.c_str(), 1);
  }
  // A Simulator local to the test body is already destroyed here. The stop signal goes out before
  // the join, so the task has been told to end, and the join is waited on for at most ten seconds
  // before the runtime is shut down.
  void TearDown() override {
    stop_.send(true);
    if (task_.has_value()) {
      auto joined = asio::co_spawn(runtime_.make_strand(), task_->join(), asio::use_future);
      joined.wait_for(10s);
    }
    runtime_.shutdown();
  }

  // The receiving ends stay in the fixture for the test to read, while the senders move into the
  // spawned task.
  void start(const std::string& url, std::optional<std::string> key, bool luld) {
    auto feeds = ws_client::make_feeds();
    receivers_.emplace(std::move(feeds.receivers));
    task_ = runtime::spawn(runtime_.executor(),
                           subscribe(url, std::move(key), "ACME", luld, stop_.subscribe(),
                                     connected_, std::move(feeds.senders)));
  }

  // Polls until enough records have arrived or ten seconds have passed, so a short result means a
  // timeout. The inner loop drains whatever is queued, so the result can also exceed count.
  template <typename T>
  std::vector<T> collect(runtime::Receiver<T>& receiver, std::size_t count) {
    std::vector<T> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      while (auto record = receiver.try_receive()) out.push_back(std::move(*record));
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  // Compares whole messages, not substrings, and searches the full capture again on each pass, so
  // a message logged before the call is found too.
  bool logged(const std::string& message) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto messages = capture_.messages();
      if (std::find(messages.begin(), messages.end(), message) != messages.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first, so it is in place before the runtime starts and outlives it.
  log::ScopedCapture capture_;
  runtime::Runtime runtime_{2};
  runtime::StopSender stop_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<ws_client::FeedReceivers> receivers_;
  // Empty until start(), which lets TearDown skip the join when a test fails earlier.
  std::optional<runtime::TaskHandle> task_;
};

TEST_F(QuicSimTest, MarketModeFeedsEveryChannel) {
  Simulator sim({"--api-key", "K", "--seed", "7", "--rate", "200"});
  start(sim.url(), "K", /*luld=*/true);
  // A snapshot of both sides first, then the running market.
  EXPECT_GE(collect(receivers_->depth, 40).size(), 40u);
  EXPECT_EQ(collect(receivers_->company_info, 1).size(), 1u);
  EXPECT_EQ(collect(receivers_->luld, 1).size(), 1u);
  // Records have already arrived by now, so the flag and the log are checked once, without
  // polling.
  EXPECT_TRUE(connected_->load());
  EXPECT_THAT(capture_.messages(),
              Contains("L2 QUIC: authenticated and subscribed to ACME (with LULD)"));
}

// The relay's JSON reply must appear unchanged inside the client's own error line.
TEST_F(QuicSimTest, WrongApiKeyIsRefusedWithTheRelaysLine) {
  Simulator sim({"--api-key", "K"});
  start(sim.url(), "not-it", false);
  EXPECT_TRUE(logged(
      R"(L2 QUIC connection error for ACME: QUIC auth failed: {"status":"error","message":"invalid api key"})"));
}

// The raw bytes 000f4241 are a big-endian length of 1000001, the number in the expected log line.
// A depth record follows them, so receiving two records shows that the client carries on after
// refusing that stream. No key is given, yet the script still waits for an auth request before the
// subscription. The close code and reason must come back in the final error.
TEST_F(QuicSimTest, ScriptedStreamsAndClose) {
  // Declared before the simulator, so it is destroyed after the process that was given the
  // script's path.
  test_support::TempDir dir;
  const auto script =
      dir.write("quic_script.jsonl", R"({"expect": {"action": "auth"}, "timeout_ms": 5000}
{"text": "{\"status\":\"ok\"}"}
{"expect": {"action": "subscribe", "symbol": "ACME"}, "timeout_ms": 5000}
{"type": "depth", "symbol": "ACME", "position": 1, "operation": 0, "side": "bid", "price": 10.5, "size": 100, "exchange": "NSDQ"}
{"raw": "000f4241"}
{"sleep_ms": 200}
{"type": "depth", "symbol": "ACME", "position": 2, "operation": 0, "side": "ask", "price": 10.6, "size": 100}
{"sleep_ms": 200}
{"close": 4001, "reason": "bye"}
)");
  Simulator sim({"--script", script.string()});
  start(sim.url(), std::nullopt, false);
  EXPECT_EQ(collect(receivers_->depth, 2).size(), 2u);
  EXPECT_TRUE(logged("QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_TRUE(logged(
      "L2 QUIC connection error for ACME: QUIC datagram read error: closed by peer: 4001 (bye)"));
}

}  // namespace
}  // namespace ladderline::quic_client
