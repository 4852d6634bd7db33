// The simulator's connection faults (--silent-after-ms, --hang-connect, --api-key and the
// market faults) on both transports, with the real program on loopback. The WebSocket side is
// watched on a plain socket, so every byte and its time is seen; the QUIC side is the library's
// client behind a UDP relay that notes every packet the simulator sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ladderline/log.hpp"
#include "ladderline/quic_client.hpp"
#include "ladderline/ws_frame.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sim_process.hpp"
#include "test_support/test_ca.hpp"

namespace ladderline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::SimProcess;

constexpr std::chrono::milliseconds kSilentAfter{600};
// How late the last byte before the silence may arrive: timer and scheduling delays of a
// loaded, sanitized build.
constexpr std::chrono::milliseconds kSlack{300};
// How long a silence (or a hung handshake) is watched.
constexpr std::chrono::milliseconds kWatch{1800};

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string repeat(const std::string& lines, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += lines;
  return out;
}

// A script file removed at the end of the test.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& text) : path_(dir_.write("script.jsonl", text)) {}
  std::string path() const { return path_.string(); }

 private:
  test_support::TempDir dir_;
  std::filesystem::path path_;
};

enum class Transport { Ws, Quic };

// The simulator with `extra` arguments, serving plain WebSocket, or for QUIC also QUIC (with a
// certificate from the test CA, which makes the WebSocket side TLS).
class Simulator {
 public:
  Simulator(Transport transport, std::vector<std::string> extra)
      : process_(RELAY_SIM_PATH, with_transport(transport, std::move(extra))) {}

  std::optional<unsigned short> ws_port() { return process_.port(); }
  std::optional<unsigned short> quic_port() { return process_.quic_port(); }
  bool wait_for_output(const std::string& text) { return process_.wait_for_output(text); }
  std::string output() { return process_.output(); }

 private:
  static std::vector<std::string> with_transport(Transport transport,
                                                 std::vector<std::string> extra) {
    std::vector<std::string> args = {"--ws-port", "0"};
    if (transport == Transport::Quic) {
      const auto quic = test_support::sim_quic_args();
      args.insert(args.end(), quic.begin(), quic.end());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  SimProcess process_;
};

// A WebSocket client on a plain socket: the upgrade written by hand, client frames from
// ws_frame, and every byte the relay sends noted with its arrival time and parsed.
class RawWs {
 public:
  struct Frame {
    Clock::time_point at;
    ws_frame::MessageKind kind;
    std::string payload;
  };

  RawWs() = default;
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects and sends the upgrade request for `target`.
  bool open(unsigned short port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    return write(
        "GET " + target +
        " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }

  // The status of the relay's HTTP answer, or 0 when none came within `timeout`. After a 101
  // the bytes past the answer's head are frames.
  unsigned status(std::chrono::milliseconds timeout = 5s) {
    std::string head;
    for (const auto until = Clock::now() + timeout; head.find("\r\n\r\n") == std::string::npos;) {
      const auto chunk = read_some(until);
      if (!chunk) return 0;
      head += *chunk;
    }
    if (!head.starts_with("HTTP/1.1 ")) return 0;
    const auto status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
    if (status == 101) feed(std::string_view(head).substr(head.find("\r\n\r\n") + 4), Clock::now());
    return status;
  }

  bool send(ws_frame::Opcode opcode, std::string_view payload) {
    auto frame = ws_frame::encode_client_frame(opcode, payload, {1, 2, 3, 4});
    return frame && write(*frame);
  }

  // Reads whatever arrives until `until`, or until the relay ends the connection.
  void read_until(Clock::time_point until) {
    while (!ended_) {
      const auto chunk = read_some(until);
      if (!chunk) return;
      chunks_.push_back(Clock::now());
      feed(*chunk, chunks_.back());
    }
  }

  const std::vector<Frame>& frames() const { return frames_; }
  // Arrival times of the bytes after the HTTP answer, one per read.
  const std::vector<Clock::time_point>& chunks() const { return chunks_; }
  bool ended() const { return ended_; }
  // Whether the socket still has nothing to read and no end of stream.
  bool open_and_quiet() const {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  bool write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next bytes, or nothing when `until` passed (or the connection ended: see ended_).
  std::optional<std::string> read_some(Clock::time_point until) {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 65536> buffer;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  void feed(std::string_view data, Clock::time_point at) {
    while (true) {
      auto step = parser_.parse(data);
      if (!step) {
        ADD_FAILURE() << "bad frame from the relay: " << step.error().text;
        ended_ = true;
        return;
      }
      data.remove_prefix(step->consumed);
      if (!step->message) return;
      frames_.push_back({at, step->message->kind, std::string(step->message->payload)});
    }
  }

  int fd_ = -1;
  ws_frame::Parser parser_;
  std::vector<Frame> frames_;
  std::vector<Clock::time_point> chunks_;
  bool ended_ = false;
};

// A UDP relay between the QUIC client and the simulator that notes the time of every packet the
// simulator sends. The client connects to port().
class UdpTap {
 public:
  explicit UdpTap(unsigned short server_port) {
    front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(front_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    address.sin_port = htons(server_port);
    ::connect(back_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpTap() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpTap(const UdpTap&) = delete;
  UdpTap& operator=(const UdpTap&) = delete;

  std::string url() const { return "quic://127.0.0.1:" + std::to_string(port_); }

  std::vector<Clock::time_point> server_packets() {
    std::lock_guard lock(mutex_);
    return server_packets_;
  }
  std::size_t client_packets() {
    std::lock_guard lock(mutex_);
    return client_packets_;
  }
  // Client packets in [from, until) are lost on the way.
  void drop_client_packets(Clock::time_point from, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    drop_from_ = from;
    drop_until_ = until;
  }

 private:
  void run() {
    sockaddr_in client{};
    bool have_client = false;
    std::array<char, 65536> buffer;
    while (!stop_) {
      std::array<pollfd, 2> wanted{{{front_, POLLIN, 0}, {back_, POLLIN, 0}}};
      if (::poll(wanted.data(), wanted.size(), 20) <= 0) continue;
      if ((wanted[0].revents & POLLIN) != 0) {
        socklen_t size = sizeof client;
        const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &size);
        if (n > 0) {
          have_client = true;
          bool lost = false;
          {
            std::lock_guard lock(mutex_);
            ++client_packets_;
            const auto now = Clock::now();
            lost = now >= drop_from_ && now < drop_until_;
          }
          if (!lost) ::send(back_, buffer.data(), static_cast<std::size_t>(n), 0);
        }
      }
      if ((wanted[1].revents & (POLLIN | POLLERR)) != 0) {
        const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
        if (n > 0 && have_client) {
          {
            std::lock_guard lock(mutex_);
            server_packets_.push_back(Clock::now());
          }
          ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }

  int front_ = -1;
  int back_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> server_packets_;
  std::size_t client_packets_ = 0;
  Clock::time_point drop_from_;
  Clock::time_point drop_until_;
};

// The library's QUIC client task for symbol ACME, stopped when the object goes.
class QuicClient {
 public:
  QuicClient(const std::string& url, std::optional<std::string> key) {
    ::setenv("SSL_CERT_FILE", test_support::test_certificates().ca.c_str(), 1);
    auto feeds = ws_client::make_feeds();
    receivers_.emplace(std::move(feeds.receivers));
    task_ =
        runtime::spawn(runtime_.executor(),
                       quic_client::subscribe(url, std::move(key), "ACME", false, stop_.subscribe(),
                                              connected_, std::move(feeds.senders)));
  }
  ~QuicClient() {
    stop_.send(true);
    auto joined = asio::co_spawn(runtime_.make_strand(), task_->join(), asio::use_future);
    joined.wait_for(10s);
    runtime_.shutdown();
  }
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  bool connected() const { return connected_->load(); }

  // Waits up to `timeout` for the connected flag; the time it was seen set.
  std::optional<Clock::time_point> wait_connected(std::chrono::milliseconds timeout = 10s) {
    for (const auto until = Clock::now() + timeout; Clock::now() < until;
         std::this_thread::sleep_for(2ms)) {
      if (connected()) return Clock::now();
    }
    return std::nullopt;
  }

  // Takes every record that came in so far (so that no channel fills up); how many there were.
  std::size_t drain() {
    const auto take = [](auto& receiver) {
      std::size_t n = 0;
      while (receiver.try_receive()) ++n;
      return n;
    };
    auto& r = *receivers_;
    return take(r.depth) + take(r.trade) + take(r.rt_volume) + take(r.company_info) +
           take(r.depth_status) + take(r.luld);
  }

 private:
  runtime::Runtime runtime_{2};
  runtime::StopSender stop_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<ws_client::FeedReceivers> receivers_;
  std::optional<runtime::TaskHandle> task_;
};

constexpr const char* kWsSubscribe = R"({"action":"subscribe","symbol":"AAPL"})";

struct SilenceCase {
  std::string name;
  std::vector<std::string> args;
  std::string script;  // scripted mode when not empty
};

// The case's arguments with --silent-after-ms, and its script written to `file`.
std::vector<std::string> silence_args(const SilenceCase& c, std::optional<ScriptFile>& file) {
  std::vector<std::string> args = c.args;
  if (!c.script.empty()) {
    file.emplace(c.script);
    args.insert(args.end(), {"--script", file->path()});
  }
  args.insert(args.end(), {"--silent-after-ms", std::to_string(kSilentAfter.count())});
  return args;
}

TEST(RelaySimSilence, WebSocketSendsNothingAfterTheSilenceAndKeepsTheConnection) {
  // The script would go on sending data and ping frames, then close, well into the silence.
  const std::string script =
      R"({"expect": {"action": "subscribe"}, "timeout_ms": 5000})"
      "\n" +
      repeat(R"({"type":"trade","symbol":"AAPL","time":"09:30:00","price":10.5,"size":100})"
             "\n"
             R"({"ping": "relay"})"
             "\n"
             R"({"sleep_ms": 50})"
             "\n",
             40) +
      R"({"close": 1000, "reason": "end of script"})"
      "\n";
  const std::vector<SilenceCase> cases = {
      {"market", {"--rate", "100", "--ping-every-ms", "100"}, ""},
      {"script", {}, script},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptFile> file;
    const auto args = silence_args(c, file);
    Simulator sim(Transport::Ws, args);
    const auto port = sim.ws_port();
    ASSERT_TRUE(port.has_value()) << sim.output();

    RawWs client;
    ASSERT_TRUE(client.open(*port, "/api/ws/l2"));
    ASSERT_EQ(client.status(), 101u);
    const auto subscribed = Clock::now();
    ASSERT_TRUE(client.send(ws_frame::Opcode::Text, kWsSubscribe));
    ASSERT_TRUE(client.send(ws_frame::Opcode::Ping, "before"));
    client.read_until(subscribed + kSilentAfter + kSlack);
    ASSERT_TRUE(client.send(ws_frame::Opcode::Ping, "after"));
    client.read_until(subscribed + kSilentAfter + kWatch);

    const auto silence = subscribed + kSilentAfter;
    const auto& frames = client.frames();
    const auto count = [&](ws_frame::MessageKind kind, std::string_view payload = {}) {
      return std::count_if(frames.begin(), frames.end(), [&](const RawWs::Frame& f) {
        return f.kind == kind && (payload.empty() || f.payload == payload) && f.at < silence;
      });
    };
    EXPECT_GE(count(ws_frame::MessageKind::Binary), 3) << "no data before the silence";
    EXPECT_EQ(count(ws_frame::MessageKind::Pong, "before"), 1);
    for (const auto& f : frames) {
      EXPECT_FALSE(f.kind == ws_frame::MessageKind::Pong && f.payload == "after");
    }
    ASSERT_FALSE(client.chunks().empty());
    EXPECT_LT(ms_between(silence, client.chunks().back()), kSlack.count())
        << "bytes came into the silence";
    EXPECT_FALSE(client.ended()) << "the relay closed the connection";
    EXPECT_TRUE(client.open_and_quiet());
    EXPECT_TRUE(sim.wait_for_output("silent from now on"));

    // A new connection gets data again.
    RawWs next;
    ASSERT_TRUE(next.open(*port, "/api/ws/l2"));
    ASSERT_EQ(next.status(), 101u);
    ASSERT_TRUE(next.send(ws_frame::Opcode::Text, kWsSubscribe));
    next.read_until(Clock::now() + 400ms);
    EXPECT_TRUE(std::any_of(next.frames().begin(), next.frames().end(), [](const RawWs::Frame& f) {
      return f.kind == ws_frame::MessageKind::Binary;
    }));
  }
}

TEST(RelaySimSilence, QuicSendsNoPacketAfterTheSilenceAndKeepsTheConnection) {
  const std::string script =
      R"({"expect": {"action": "auth"}, "timeout_ms": 5000}
{"text": "{\"status\":\"ok\"}"}
{"expect": {"action": "subscribe", "symbol": "ACME"}, "timeout_ms": 5000}
)" +
      repeat(
          R"({"type": "depth", "symbol": "ACME", "position": 0, "operation": 0, "side": "bid", "price": 10.5, "size": 100, "exchange": "NSDQ"})"
          "\n"
          R"({"raw": "00000001c0"})"
          "\n"
          R"({"sleep_ms": 50})"
          "\n",
          40) +
      R"({"close": 4001, "reason": "end of script"})"
      "\n";
  const std::vector<SilenceCase> cases = {
      {"market", {"--rate", "200"}, ""},
      {"script", {}, script},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptFile> file;
    const auto args = silence_args(c, file);
    Simulator sim(Transport::Quic, args);
    const auto port = sim.quic_port();
    ASSERT_TRUE(port.has_value()) << sim.output();
    UdpTap tap(*port);
    std::optional<QuicClient> client(std::in_place, tap.url(), std::nullopt);
    const auto subscribed = client->wait_connected();
    ASSERT_TRUE(subscribed.has_value()) << sim.output();
    const auto silence = *subscribed + kSilentAfter;
    // The ACKs for the last data before the silence are lost: a relay that still ran its QUIC
    // timers would now send probes.
    tap.drop_client_packets(silence - 150ms, silence + 500ms);

    std::size_t before = 0;
    while (Clock::now() < silence) {
      before += client->drain();
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_until(silence + 900ms);
    EXPECT_TRUE(client->connected()) << "the client saw the connection end";
    client.reset();  // its CONNECTION_CLOSE must go unheard as well
    std::this_thread::sleep_until(silence + kWatch);

    EXPECT_GE(before, 3u) << "no data before the silence";
    const auto packets = tap.server_packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_LT(ms_between(silence, packets.back()), kSlack.count())
        << "a packet came into the silence";
    EXPECT_TRUE(sim.wait_for_output("silent from now on"));
    EXPECT_EQ(sim.output().find("closed by the client"), std::string::npos);
  }
}

TEST(RelaySimHang, HandshakesGetNoAnswerOnEitherTransport) {
  Simulator ws_sim(Transport::Ws, {"--hang-connect"});
  Simulator quic_sim(Transport::Quic, {"--hang-connect"});
  const auto ws_port = ws_sim.ws_port();
  const auto quic_port = quic_sim.quic_port();
  ASSERT_TRUE(ws_port.has_value()) << ws_sim.output();
  ASSERT_TRUE(quic_port.has_value()) << quic_sim.output();

  UdpTap tap(*quic_port);
  QuicClient quic(tap.url(), std::nullopt);
  RawWs ws;
  ASSERT_TRUE(ws.open(*ws_port, "/api/ws/l2"));
  ws.read_until(Clock::now() + kWatch);

  EXPECT_TRUE(ws.chunks().empty()) << "the WebSocket handshake was answered";
  EXPECT_FALSE(ws.ended()) << "the relay closed the TCP connection";
  EXPECT_GE(tap.client_packets(), 1u);
  EXPECT_TRUE(tap.server_packets().empty()) << "the QUIC handshake was answered";
  EXPECT_FALSE(quic.connected());
  for (auto* sim : {&ws_sim, &quic_sim}) {
    EXPECT_TRUE(sim->wait_for_output("hanging, the handshake gets no answer")) << sim->output();
  }
}

TEST(RelaySimApiKey, RefusedOnBothTransports) {
  Simulator ws_sim(Transport::Ws, {"--api-key", "s3cret"});
  Simulator quic_sim(Transport::Quic, {"--api-key", "s3cret"});
  const auto ws_port = ws_sim.ws_port();
  const auto quic_port = quic_sim.quic_port();
  ASSERT_TRUE(ws_port.has_value()) << ws_sim.output();
  ASSERT_TRUE(quic_port.has_value()) << quic_sim.output();
  const std::string refusal =
      R"(L2 QUIC connection error for ACME: QUIC auth failed: {"status":"error","message":"invalid api key"})";

  struct Case {
    Transport transport;
    std::optional<std::string> key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {Transport::Ws, "s3cret", true},      {Transport::Ws, "wrong", false},
      {Transport::Ws, std::nullopt, false}, {Transport::Quic, "s3cret", true},
      {Transport::Quic, "wrong", false},    {Transport::Quic, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.transport == Transport::Ws ? "ws key " : "quic key ") +
                 c.key.value_or("(none)"));
    if (c.transport == Transport::Ws) {
      RawWs client;
      ASSERT_TRUE(client.open(*ws_port, "/api/ws/l2" + (c.key ? "?api_key=" + *c.key : "")));
      EXPECT_EQ(client.status(), c.accepted ? 101u : 401u);
      continue;
    }
    log::ScopedCapture capture;
    QuicClient client("quic://127.0.0.1:" + std::to_string(*quic_port), c.key);
    if (c.accepted) {
      EXPECT_TRUE(client.wait_connected().has_value());
      continue;
    }
    // The client only refuses a reply without "ok" in it, and logs the whole reply.
    bool refused = false;
    for (const auto until = Clock::now() + 10s; !refused && Clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      const auto messages = capture.messages();
      refused = std::find(messages.begin(), messages.end(), refusal) != messages.end();
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(client.connected());
  }
  for (auto* sim : {&ws_sim, &quic_sim}) {
    EXPECT_EQ(sim->output().find("s3cret"), std::string::npos) << "the key reached the log";
  }
}

TEST(RelaySimFaults, SkippedSeqGarbageAndTimedCloseOverQuic) {
  Simulator sim(Transport::Quic, {"--rate", "2000", "--skip-seq-every", "10", "--garbage-every",
                                  "7", "--close-after-ms", "400"});
  const auto port = sim.quic_port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  log::ScopedCapture capture;
  QuicClient client("quic://127.0.0.1:" + std::to_string(*port), std::nullopt);
  const std::string closed =
      "L2 QUIC connection error for ACME: QUIC datagram read error: closed by peer: 1001 "
      "(closing after the configured time)";
  bool ended = false;
  for (const auto until = Clock::now() + 10s; !ended && Clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    client.drain();
    const auto messages = capture.messages();
    ended = std::find(messages.begin(), messages.end(), closed) != messages.end();
  }
  EXPECT_TRUE(ended) << "no close with code 1001";

  // Every 10th message leaves out one seq (10, 21, 32, ...); every 7th is followed by garbage.
  int gaps = 0;
  int garbage = 0;
  for (const auto& message : capture.messages()) {
    if (message.starts_with("L2 QUIC seq gap: ")) {
      ++gaps;
      const auto skipped = 11 * gaps - 1;
      EXPECT_EQ(message, "L2 QUIC seq gap: 1 messages missed (last=" + std::to_string(skipped - 1) +
                             ", got=" + std::to_string(skipped + 1) + ")");
    }
    if (message.starts_with("Failed to decode QUIC datagram: ")) ++garbage;
  }
  ASSERT_GE(gaps, 5);
  // n data messages give n / 10 gaps and n / 7 garbage datagrams.
  EXPECT_NEAR(garbage, gaps * 10.0 / 7.0, 2.5);
}

}  // namespace
}  // namespace ladderline
