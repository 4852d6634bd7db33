// The QUIC client against the real simulator program (ladderline-relay-sim --quic-port 0), in
// market and scripted mode, over loopback with a CA made at test time.
#include "ladderline/quic_client.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ladderline/log.hpp"
#include "quic_test_certs.hpp"

namespace ladderline::quic_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The simulator as a child process; stopped with SIGTERM when the object goes.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> extra) {
    const auto& certs = testing::certificates();
    std::vector<std::string> args = {RELAY_SIM_PATH,  "--ws-port", "0",
                                     "--quic-port",   "0",         "--tls-cert",
                                     certs.good_cert, "--tls-key", certs.good_key};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = ::fdopen(out[0], "r");
    // The port lines come first; a reader thread keeps draining the log after them.
    char line[512];
    while (port_ == 0 && std::fgets(line, sizeof line, stdout_) != nullptr) {
      const std::string text(line);
      if (text.starts_with("quic_port="))
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(10)));
    }
    if (port_ == 0) {
      stop();
      throw std::runtime_error("the simulator printed no quic_port line");
    }
    drain_ = std::thread([file = stdout_] {
      char rest[512];
      while (std::fgets(rest, sizeof rest, file) != nullptr) {
      }
    });
  }
  ~Simulator() { stop(); }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::string url() const { return "quic://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (stdout_ != nullptr) std::fclose(std::exchange(stdout_, nullptr));
  }

  pid_t pid_ = -1;
  std::FILE* stdout_ = nullptr;
  std::thread drain_;
  std::uint16_t port_ = 0;
};

class QuicSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", testing::certificates().ca.c_str(), 1); }
  void TearDown() override {
    stop_.send(true);
    if (task_.has_value()) {
      auto joined = asio::co_spawn(runtime_.make_strand(), task_->join(), asio::use_future);
      joined.wait_for(10s);
    }
    runtime_.shutdown();
  }

  void start(const std::string& url, std::optional<std::string> key, bool luld) {
    auto feeds = ws_client::make_feeds();
    receivers_.emplace(std::move(feeds.receivers));
    task_ = runtime::spawn(runtime_.executor(),
                           subscribe(url, std::move(key), "ACME", luld, stop_.subscribe(),
                                     connected_, std::move(feeds.senders)));
  }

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

  bool logged(const std::string& message) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto messages = capture_.messages();
      if (std::find(messages.begin(), messages.end(), message) != messages.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  log::ScopedCapture capture_;
  runtime::Runtime runtime_{2};
  runtime::StopSender stop_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<ws_client::FeedReceivers> receivers_;
  std::optional<runtime::TaskHandle> task_;
};

TEST_F(QuicSimTest, MarketModeFeedsEveryChannel) {
  Simulator sim({"--api-key", "K", "--seed", "7", "--rate", "200"});
  start(sim.url(), "K", /*luld=*/true);
  // A snapshot of both sides first, then the running market.
  EXPECT_GE(collect(receivers_->depth, 40).size(), 40u);
  EXPECT_EQ(collect(receivers_->company_info, 1).size(), 1u);
  EXPECT_EQ(collect(receivers_->luld, 1).size(), 1u);
  EXPECT_TRUE(connected_->load());
  EXPECT_THAT(capture_.messages(),
              Contains("L2 QUIC: authenticated and subscribed to ACME (with LULD)"));
}

TEST_F(QuicSimTest, WrongApiKeyIsRefusedWithTheRelaysLine) {
  Simulator sim({"--api-key", "K"});
  start(sim.url(), "not-it", false);
  EXPECT_TRUE(logged(
      R"(L2 QUIC connection error for ACME: QUIC auth failed: {"status":"error","message":"invalid api key"})"));
}

TEST_F(QuicSimTest, ScriptedStreamsAndClose) {
  const auto script = testing::certificates().dir / "quic_script.jsonl";
  std::ofstream(script) << R"({"expect": {"action": "auth"}, "timeout_ms": 5000}
{"text": "{\"status\":\"ok\"}"}
{"expect": {"action": "subscribe", "symbol": "ACME"}, "timeout_ms": 5000}
{"type": "depth", "symbol": "ACME", "position": 1, "operation": 0, "side": "bid", "price": 10.5, "size": 100, "exchange": "NSDQ"}
{"raw": "000f4241"}
{"sleep_ms": 200}
{"type": "depth", "symbol": "ACME", "position": 2, "operation": 0, "side": "ask", "price": 10.6, "size": 100}
{"sleep_ms": 200}
{"close": 4001, "reason": "bye"}
)";
  Simulator sim({"--script", script.string()});
  start(sim.url(), std::nullopt, false);
  EXPECT_EQ(collect(receivers_->depth, 2).size(), 2u);
  EXPECT_TRUE(logged("QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_TRUE(logged(
      "L2 QUIC connection error for ACME: QUIC datagram read error: closed by peer: 4001 (bye)"));
}

}  // namespace
}  // namespace ladderline::quic_client
