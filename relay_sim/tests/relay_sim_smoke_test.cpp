// Runs the real ladderline-relay-sim on a free loopback port and talks to it with Beast's
// WebSocket client. Every wait is bounded; the simulator is killed when a test ends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <msgpuck.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "test_support/scoped_env.hpp"
#include "test_support/sim_process.hpp"
#include "test_support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace test_support = ladderline::test_support;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::TempDir;

// The simulator process, started with `args`.
class Simulator : public test_support::SimProcess {
 public:
  explicit Simulator(std::vector<std::string> args) : SimProcess(RELAY_SIM_PATH, std::move(args)) {}
};

// Blocking reads and writes give up after 10 s instead of hanging the test.
void set_timeouts(tcp::socket& socket) {
  timeval tv{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking client over a bare TCP socket or an SSL stream around one. open() comes first,
// because it creates the stream that send_text() and read() use. Every operation is synchronous,
// so nothing has to run the io_context.
template <class Stream>
struct Client {
  asio::io_context ioc;
  // Empty until open(), because the constructor arguments depend on the stream type. Declared
  // after ioc so that it is destroyed before the io_context its socket belongs to.
  std::optional<websocket::stream<Stream>> ws;
  http::response<http::string_body> refusal;
  // Payloads of WebSocket ping control frames in order of arrival. They are noted while a blocking
  // read runs, so a ping shows up here only once some read has met it. The JSON "Ping" texts are
  // ordinary messages and come out of read() instead.
  std::vector<std::string> pings;

  // Connects and upgrades; returns the HTTP status (101 on success).
  template <class... Args>
  unsigned open(unsigned short port, const std::string& target, Args&... args) {
    // For a plain socket args is empty; for TLS it carries the SSL context that the inner stream
    // is built from.
    ws.emplace(ioc, args...);
    tcp::socket& socket = beast::get_lowest_layer(*ws);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // 0 is no HTTP status, so a failed connect or TLS handshake stays distinct from a refusal such
    // as 401.
    if (ec) return 0;
    set_timeouts(socket);
    // A plain socket has no SSL handle and no handshake, so this branch has to be dropped at
    // compile time; an ordinary if would not compile for PlainClient.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // The connection goes to an IP address, so the host name must be given by hand, both for SNI
      // and for the certificate check. Both have to be set before the handshake that uses them.
      SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
      ws->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
      ws->next_layer().handshake(asio::ssl::stream_base::client, ec);
      if (ec) return 0;
    }
    // Beast still answers the ping with a pong by itself; the callback only notes the payload.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    websocket::response_type response;
    // The error is left unchecked on purpose of the status: when the server declines the upgrade,
    // Beast sets ec but still fills in the response, so a 401 or 404 reaches the caller.
    ws->handshake(response, "localhost", target, ec);
    return response.result_int();
  }

  void send_text(const std::string& text) {
    ws->text(true);
    ws->write(asio::buffer(text));
  }

  struct Frame {
    bool text = false;
    std::string payload;
  };
  // The next message, or nothing when the connection ended (`ended` holds why).
  std::optional<Frame> read() {
    beast::flat_buffer buffer;
    // Returns one whole message, with its fragments joined. Control frames met on the way are
    // handled inside this call, so pongs and the close reply are sent only while a test is
    // reading.
    ws->read(buffer, ended);
    if (ended) return std::nullopt;
    return Frame{ws->got_text(), beast::buffers_to_string(buffer.data())};
  }

  // Result of the latest read. After a close handshake it is websocket::error::closed and
  // ws->reason() holds the code and text; another error means the connection broke without one.
  beast::error_code ended;
};

using PlainClient = Client<tcp::socket>;

// What the tests need of a data message, read with msgpuck.
struct Decoded {
  std::uint64_t seq = 0;
  std::string type;
  nlohmann::json fields = nlohmann::json::object();  // scalar fields, by key
  // Kept apart because a json object sorts its keys, which loses the order on the wire.
  std::string first_key;
};

// Gives nothing unless the payload is well-formed MessagePack starting with a map that has string
// keys and an unsigned "seq". The fault test relies on this to tell garbage from data.
std::optional<Decoded> decode(const std::string& payload) {
  const char* p = payload.data();
  const char* end = p + payload.size();
  // mp_check moves the pointer it is given, so it gets its own copy and p stays at the start. The
  // check has to come first, because the mp_decode calls below do no bounds checks.
  const char* check = p;
  if (payload.empty() || mp_check(&check, end) != 0 || mp_typeof(*p) != MP_MAP) return std::nullopt;
  Decoded d;
  bool has_seq = false;
  const std::uint32_t size = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < size; ++i) {
    if (mp_typeof(*p) != MP_STR) return std::nullopt;
    std::uint32_t key_len = 0;
    const char* key_data = mp_decode_str(&p, &key_len);
    const std::string key(key_data, key_len);
    if (i == 0) d.first_key = key;
    switch (mp_typeof(*p)) {
      case MP_UINT: {
        const std::uint64_t v = mp_decode_uint(&p);
        // A seq counts only in an unsigned format; one sent as a signed integer or a string leaves
        // has_seq false and the message is refused.
        if (key == "seq") {
          d.seq = v;
          has_seq = true;
        }
        d.fields[key] = v;
        break;
      }
      case MP_INT:
        d.fields[key] = mp_decode_int(&p);
        break;
      // Only the 64-bit format lands here. A 32-bit float takes the default branch and becomes a
      // string, so is_number_float() in a test also pins the width on the wire.
      case MP_DOUBLE:
        d.fields[key] = mp_decode_double(&p);
        break;
      case MP_STR: {
        std::uint32_t len = 0;
        const char* s = mp_decode_str(&p, &len);
        d.fields[key] = std::string(s, len);
        if (key == "type") d.type = std::string(s, len);
        break;
      }
      default:
        // Arrays, maps, nil, booleans and other types are kept only as their type number in angle
        // brackets. mp_next then steps over the whole value, nested ones included, so that p
        // stands on the next key.
        d.fields[key] = std::string("<") + std::to_string(mp_typeof(*p)) + ">";
        mp_next(&p);
    }
  }
  if (!has_seq) return std::nullopt;
  return d;
}

// The script test also compares the recorded payload with this string, so its exact bytes matter.
constexpr const char* kSubscribe = R"({"action":"subscribe","symbol":"AAPL"})";

TEST(RelaySimMarket, SnapshotFirstThenSeqCountsUpAndPingsGetAnswered) {
  Simulator sim({"--ws-port", "0", "--seed", "3", "--rate", "1000", "--ping-every-ms", "100"});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  PlainClient client;
  ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
  client.send_text(kSubscribe);
  std::vector<Decoded> messages;
  int pings = 0;
  // Only data messages count towards the 400. Together they have to span at least one 100 ms ping
  // interval for the check on pings below to hold.
  while (messages.size() < 400) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value()) << client.ended.message();
    // The only text expected in this mode is the JSON ping. Answering it is what makes the
    // simulator log the "pong after" line awaited at the end.
    if (frame->text) {
      EXPECT_EQ(frame->payload, R"({"type":"Ping"})");
      ++pings;
      client.send_text(R"({"action":"pong"})");
      continue;
    }
    auto decoded = decode(frame->payload);
    ASSERT_TRUE(decoded.has_value()) << "frame " << messages.size() << " does not decode";
    messages.push_back(*decoded);
  }
  EXPECT_EQ(messages[0].type, "snapshot");
  EXPECT_EQ(messages[1].type, "contract_info");
  std::set<std::string> types;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    // The first message has seq 1, so index 0 pairs with 1. Ping texts between data messages must
    // not use up a number.
    EXPECT_EQ(messages[i].seq, i + 1);
    EXPECT_EQ(messages[i].first_key, "seq");
    types.insert(messages[i].type);
    if (messages[i].type == "depth") {
      EXPECT_TRUE(messages[i].fields["price"].is_number_float());
      const auto side = messages[i].fields["side"];
      EXPECT_TRUE(side == "bid" || side == "ask");
    }
    if (messages[i].type == "trade") {
      // Eight characters, as in "09:30:00".
      EXPECT_EQ(messages[i].fields["time"].get<std::string>().size(), 8u);
    }
  }
  EXPECT_TRUE(types.contains("depth"));
  EXPECT_TRUE(types.contains("trade"));
  EXPECT_TRUE(types.contains("rt_volume"));
  EXPECT_GE(pings, 1);
  EXPECT_TRUE(sim.wait_for_output("pong after"));
}

TEST(RelaySimHandshake, PathAndApiKeyAreChecked) {
  Simulator sim({"--ws-port", "0", "--api-key", "s3cret"});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  // "%63" is the letter c, so the key has to be unescaped before it is compared. "s3cretX" shows
  // that a matching prefix is not enough, and the 404 cases that a right key does not help on a
  // wrong path.
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"/api/ws/l2?api_key=s3cret", 101},    {"/api/ws/l2?symbol=X&api_key=s3cret", 101},
      {"/api/ws/l2?api_key=s3%63ret", 101},  {"/api/ws/l2", 401},
      {"/api/ws/l2?api_key=wrong", 401},     {"/api/ws/l2?api_key=s3cretX", 401},
      {"/api/ws/other?api_key=s3cret", 404}, {"/?api_key=s3cret", 404},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    PlainClient client;
    EXPECT_EQ(client.open(*port, target), status);
  }
  EXPECT_EQ(sim.output().find("s3cret"), std::string::npos) << "the key reached the log";
}

TEST(RelaySimScript, FramesArriveAsScriptedAndTheClientIsRecorded) {
  // Declared before the simulator so that the directory with the script and the record is removed
  // only after the process is gone.
  TempDir dir;
  const auto script = dir.write("scenario.jsonl", R"(# a scenario
{"expect": {"action": "subscribe", "symbol": "AAPL"}, "timeout_ms": 5000}
{"type":"depth","symbol":"AAPL","position":0,"operation":0,"side":"bid","price":10.5,"size":100,"exchange":"ARCA"}
{"text": "{\"type\":\"Status\",\"msg\":\"x\"}"}
{"hex": "c1"}

{"seq": 7, "type": "rt_volume", "symbol": "AAPL", "total_volume": 1000, "vwap": 12.5}
{"type": "depth_status", "symbol": "AAPL", "message": ""}
{"ping": "hi"}
{"sleep_ms": 200}
{"close": 1000, "reason": "done"}
)");
  const auto record = dir.path() / "record.jsonl";
  Simulator sim({"--ws-port", "0", "--script", script.string(), "--record", record.string()});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  PlainClient client;
  ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
  client.send_text(kSubscribe);

  std::vector<PlainClient::Frame> frames;
  while (auto frame = client.read()) frames.push_back(*frame);
  EXPECT_EQ(client.ended, websocket::error::closed);
  EXPECT_EQ(client.ws->reason().code, 1000);
  EXPECT_EQ(std::string(client.ws->reason().reason.c_str()), "done");
  // The depth, text, hex, rt_volume and depth_status lines each give one message. The comment, the
  // blank line, expect, sleep_ms and close give none, and the ping goes to client.pings.
  ASSERT_EQ(frames.size(), 5u);

  const auto depth = decode(frames[0].payload);
  ASSERT_TRUE(depth.has_value());
  // The script line names no seq, so the simulator numbers it, from 1, and puts the key first.
  EXPECT_EQ(depth->seq, 1u);
  EXPECT_EQ(depth->first_key, "seq");
  EXPECT_EQ(depth->fields["price"], 10.5);
  EXPECT_TRUE(depth->fields["size"].is_number_unsigned());  // an integer stays an integer
  EXPECT_EQ(depth->fields["exchange"], "ARCA");
  EXPECT_TRUE(frames[1].text);
  EXPECT_EQ(frames[1].payload, R"({"type":"Status","msg":"x"})");
  EXPECT_FALSE(frames[2].text);
  // 0xc1 is the one byte MessagePack never uses, so this frame cannot be decoded; it must arrive
  // untouched and as binary.
  EXPECT_EQ(frames[2].payload, "\xc1");
  const auto volume = decode(frames[3].payload);
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->seq, 7u);
  EXPECT_TRUE(volume->fields["total_volume"].is_number_unsigned());
  const auto status = decode(frames[4].payload);
  ASSERT_TRUE(status.has_value());
  // The line before set seq 7 itself, and automatic numbering goes on from there instead of from
  // its own count.
  EXPECT_EQ(status->seq, 8u);
  EXPECT_EQ(client.pings, std::vector<std::string>{"hi"});

  // The record: the subscribe text, the automatic pong, and the close reply.
  std::vector<nlohmann::json> lines;
  // The simulator is still writing the record when the client has seen the close, so the file is
  // read again from the start until its last line is the "end" entry, for at most 250 times 20 ms,
  // or 5 s.
  for (int i = 0; i < 250; ++i) {
    lines.clear();
    std::ifstream file(record);
    for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
    if (!lines.empty() && lines.back()["kind"] == "end") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"conn":1,"kind":"open"})"));
  EXPECT_EQ(lines[1]["kind"], "text");
  EXPECT_EQ(lines[1]["payload"], kSubscribe);
  bool pong = false;
  // The pong's place among the other lines is not fixed, so all are searched. 6869 is "hi" in hex,
  // the payload of the scripted ping.
  for (const auto& line : lines)
    pong = pong || (line["kind"] == "pong" && line["payload_hex"] == "6869");
  EXPECT_TRUE(pong);
}

TEST(RelaySimScript, FailedExpectClosesWith4000) {
  TempDir dir;
  const auto script =
      dir.write("expect.jsonl", "{\"expect\": \"something else\"}\n{\"text\": \"never\"}\n");
  Simulator sim({"--ws-port", "0", "--script", script.string()});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  PlainClient client;
  ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
  client.send_text(kSubscribe);
  // The subscribe text does not match the expected one, so the script stops at its first line and
  // the "never" text must not arrive: the very first read already meets the close.
  EXPECT_FALSE(client.read().has_value());
  EXPECT_EQ(client.ended, websocket::error::closed);
  EXPECT_EQ(client.ws->reason().code, 4000);
  EXPECT_TRUE(sim.wait_for_output("script line 1: expected"));
}

TEST(RelaySimScript, BadScriptIsRefusedWithItsLine) {
  TempDir dir;
  const auto script = dir.write("bad.jsonl", "{\"sleep_ms\": 1}\n{\"close\": \"soon\"}\n");
  Simulator sim({"--ws-port", "0", "--script", script.string()});
  EXPECT_FALSE(sim.port().has_value());
  EXPECT_TRUE(sim.wait_for_output("line 2:"));
}

TEST(RelaySimFlood, EveryMessageArrivesInOrder) {
  constexpr std::uint64_t kCount = 100000;
  Simulator sim({"--ws-port", "0", "--flood", std::to_string(kCount), "--seed", "5"});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  PlainClient client;
  ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
  client.send_text(kSubscribe);
  // Comparing with a running count catches a lost, repeated or reordered message at the exact seq.
  // The flood starts straight with depth messages, with no snapshot in front.
  for (std::uint64_t seq = 1; seq <= kCount; ++seq) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value()) << client.ended.message() << " at " << seq;
    auto decoded = decode(frame->payload);
    ASSERT_TRUE(decoded.has_value()) << "at " << seq;
    ASSERT_EQ(decoded->seq, seq);
    ASSERT_EQ(decoded->type, "depth");
  }
  EXPECT_TRUE(sim.wait_for_output("flood of 100000 messages written"));
}

TEST(RelaySimFaults, SkippedSeqGarbageAndTimedClose) {
  // Pings are turned off because the loop below does not look at the frame type: a JSON ping text
  // would fail to decode and be counted as garbage.
  Simulator sim({"--ws-port", "0", "--rate", "2000", "--skip-seq-every", "10", "--garbage-every",
                 "7", "--close-after-ms", "400", "--ping-every-ms", "0"});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  PlainClient client;
  ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
  client.send_text(kSubscribe);
  std::uint64_t last = 0;
  int gaps = 0;
  int garbage = 0;
  int data = 0;
  while (auto frame = client.read()) {
    auto decoded = decode(frame->payload);
    if (!decoded) {
      ++garbage;
      continue;
    }
    ++data;
    // 0 means that no data message has come yet, so the first one cannot be a gap. A skip leaves
    // out exactly one number, for example 9 followed by 11.
    if (last != 0 && decoded->seq != last + 1) {
      EXPECT_EQ(decoded->seq, last + 2);
      ++gaps;
    }
    last = decoded->seq;
  }
  EXPECT_EQ(client.ended, websocket::error::closed);
  EXPECT_EQ(client.ws->reason().code, 1001);
  // With too few messages the ratios below would say little, since a tolerance of 2 could then
  // hide a fault that never happened.
  ASSERT_GT(data, 50);
  // data leaves out the garbage frames. With 350 data messages, about 35 gaps and 50 garbage
  // frames are expected; the tolerance covers where the timed close cuts the stream.
  EXPECT_NEAR(gaps, data / 10, 2);
  EXPECT_NEAR(garbage, data / 7, 2);
}

// What one connection of an attacking relay sent, up to the first trade at the marker price.
struct AttackRun {
  std::vector<Decoded> data;  // before the marker trade
  // Encoded size of each message, at the same index as in data.
  std::vector<std::size_t> data_bytes;
  std::vector<std::string> texts;
  // Empty when the connection ended, or reading stopped, before the marker trade came.
  std::optional<Decoded> marker;
  std::string snapshot;  // the first snapshot's bytes
};

// Compared with ==, which works because the price travels as a 64-bit double and so comes back bit
// for bit.
constexpr double kMarker = 42.42;

// Subscribes, then reads until the marker trade or the connection's end (bounded by the
// client's 10 s timeouts and a frame cap).
AttackRun read_attack(PlainClient& client) {
  AttackRun run;
  client.send_text(kSubscribe);
  while (run.data.size() < 100000) {
    auto frame = client.read();
    if (!frame) break;
    if (frame->text) {
      run.texts.push_back(std::move(frame->payload));
      continue;
    }
    auto decoded = decode(frame->payload);
    if (!decoded) {
      ADD_FAILURE() << "undecodable data message " << run.data.size();
      break;
    }
    // Tested before the message is stored, so the marker is never part of data and the last entry
    // there is what came just before it.
    if (decoded->type == "trade" && decoded->fields["price"] == kMarker) {
      run.marker = std::move(decoded);
      break;
    }
    // Only the first snapshot is kept: the calm phase sends another one, which must not replace
    // the large one that the huge-snapshot case takes apart.
    if (decoded->type == "snapshot" && run.snapshot.empty()) run.snapshot = frame->payload;
    run.data_bytes.push_back(frame->payload.size());
    run.data.push_back(std::move(*decoded));
  }
  return run;
}

// The seq of every message, the marker trade's included, counts up by one from 1.
void expect_seq_from_one(const AttackRun& run) {
  for (std::size_t i = 0; i < run.data.size(); ++i) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
    ASSERT_EQ(run.data[i].seq, i + 1) << "message " << i;
  }
  ASSERT_TRUE(run.marker.has_value());
  // Texts carry no seq and use none up. After 5001 data messages, for example, the marker has
  // 5002.
  EXPECT_EQ(run.marker->seq, run.data.size() + 1);
}

// The calm phase's opening: a small book around the marker, last before the marker trade.
void expect_calm_snapshot(const AttackRun& run) {
  ASSERT_FALSE(run.data.empty());
  EXPECT_EQ(run.data.back().type, "snapshot");
  // The size limit tells this small book from the snapshot of about 1000000 bytes in the
  // huge-snapshot case.
  EXPECT_LT(run.data_bytes.back(), 1000u);
}

TEST(RelaySimAttack, EachAttackSendsWhatItSaysThenTheMarker) {
  struct Case {
    std::string attack;
    std::vector<std::string> args;
    // Holds only what is special to the case; the loop below has already checked the marker, the
    // seq numbers and the calm snapshot.
    std::function<void(const AttackRun&)> check;
  };
  const std::vector<Case> cases = {
      {"trade-flood",
       {"--attack-trades", "5000"},
       [](const AttackRun& run) {
         // 5000 trades and the calm snapshot.
         ASSERT_EQ(run.data.size(), 5001u);
         std::size_t bytes = 0;
         for (std::size_t i = 0; i < 5000; ++i) {
           ASSERT_EQ(run.data[i].type, "trade") << i;
           bytes += run.data_bytes[i];
         }
         EXPECT_NEAR(static_cast<double>(bytes) / 5000, 90, 10);
       }},
      {"book-blowup",
       {"--attack-inserts", "3000", "--attack-tick-for-ms", "350"},
       [](const AttackRun& run) {
         // 3000 inserts, at least two updates and the calm snapshot. The loop below stops one
         // short to leave out that snapshot.
         ASSERT_GE(run.data.size(), 3003u);
         std::set<std::int64_t> positions;
         for (std::size_t i = 0; i < run.data.size() - 1; ++i) {
           const auto& d = run.data[i];
           ASSERT_EQ(d.type, "depth") << i;
           EXPECT_EQ(d.fields["price"], 100.0) << i;
           EXPECT_EQ(d.fields["side"], "bid") << i;
           // The first 3000 messages are inserts, operation 0; those after them only update,
           // operation 1.
           EXPECT_EQ(d.fields["operation"], i < 3000 ? 0 : 1) << i;
           if (i < 3000) positions.insert(d.fields["position"].get<std::int64_t>());
         }
         // A set drops duplicates, so its size shows that no two inserts used the same position.
         EXPECT_EQ(positions.size(), 3000u);
         // One update every 100 ms for 350 ms.
         EXPECT_NEAR(static_cast<double>(run.data.size() - 3001), 4, 1);
       }},
      {"huge-text",
       {"--attack-text-bytes", "300000", "--attack-texts", "3"},
       [](const AttackRun& run) {
         ASSERT_EQ(run.texts.size(), 3u);
         for (const auto& text : run.texts) EXPECT_EQ(text, std::string(300000, '['));
       }},
      {"huge-snapshot",
       {"--attack-snapshot-bytes", "1000000"},
       [](const AttackRun& run) {
         ASSERT_EQ(run.data.size(), 2u);
         EXPECT_EQ(run.data[0].type, "snapshot");
         EXPECT_LE(run.data_bytes[0], 1000000u);
         // A row takes 5 bytes, so filling up to the limit leaves less than one row unused: the
         // size is between 999996 and 1000000.
         EXPECT_GT(run.data_bytes[0], 1000000u - 5);
         // fixmap, "seq", "type", "symbol", "bids": [], then "asks": array 32 of 5-byte rows.
         const char* p = run.snapshot.data();
         mp_decode_map(&p);
         // Eight values are four pairs of key and value, which leaves p on the fifth key.
         for (int skip = 0; skip < 8; ++skip) mp_next(&p);
         std::uint32_t length = 0;
         const char* key = mp_decode_str(&p, &length);
         EXPECT_EQ(std::string(key, length), "asks");
         const std::uint32_t rows = mp_decode_array(&p);
         // p is now past the array header, so the rest of the message must be the rows alone, at 5
         // bytes each, with nothing after them.
         EXPECT_EQ(run.snapshot.data() + run.snapshot.size() - p, 5 * std::ptrdiff_t{rows});
         EXPECT_GT(rows, 199000u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attack);
    std::vector<std::string> args = {"--ws-port", "0", "--attack", c.attack};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Simulator sim(args);
    const auto port = sim.port();
    ASSERT_TRUE(port.has_value()) << sim.output();
    PlainClient client;
    ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
    const AttackRun run = read_attack(client);
    // Without a marker the run was cut short, so the test stops here and shows why the connection
    // ended together with the simulator's output.
    ASSERT_TRUE(run.marker.has_value()) << client.ended.message() << "\n" << sim.output();
    expect_seq_from_one(run);
    expect_calm_snapshot(run);
    c.check(run);
    EXPECT_TRUE(sim.wait_for_output("attack " + c.attack + " done in"));
  }
}

TEST(RelaySimAttack, LogInjectionClosesWithForgedTextsThenTheNextConnectionIsCalm) {
  Simulator sim({"--ws-port", "0", "--attack", "log-injection"});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();
  // A line break would start a new line in a log that prints the text raw, and an escape character
  // would start a terminal control sequence. Both have to be present.
  const auto forges = [](const std::string& text) {
    return text.find('\n') != std::string::npos && text.find('\x1b') != std::string::npos;
  };
  {
    PlainClient client;
    ASSERT_EQ(client.open(*port, "/api/ws/l2"), 101u);
    const AttackRun run = read_attack(client);
    EXPECT_FALSE(run.marker.has_value());
    // The depth_status message is the only data: this connection gets neither the calm snapshot
    // nor the marker.
    ASSERT_EQ(run.data.size(), 1u);
    EXPECT_EQ(run.data[0].type, "depth_status");
    EXPECT_TRUE(forges(run.data[0].fields["message"].get<std::string>()));
    ASSERT_EQ(run.texts.size(), 1u);
    // A raw line break between JSON tokens: still a valid Status text.
    EXPECT_NE(run.texts[0].find('\n'), std::string::npos);
    const auto status = nlohmann::json::parse(run.texts[0], nullptr, false);
    EXPECT_EQ(status.value("type", ""), "Status");
    EXPECT_EQ(client.ended, websocket::error::closed);
    EXPECT_EQ(client.ws->reason().code, 4001);
    const auto& reason = client.ws->reason().reason;
    // Built from pointer and length, so the reason is searched over its full length.
    EXPECT_TRUE(forges(std::string(reason.data(), reason.size())));
  }
  // The forged texts go to the first connection only. This one gets just the calm snapshot and the
  // marker, numbered from 1 again.
  PlainClient again;
  ASSERT_EQ(again.open(*port, "/api/ws/l2"), 101u);
  const AttackRun run = read_attack(again);
  expect_seq_from_one(run);
  ASSERT_EQ(run.data.size(), 1u);
  expect_calm_snapshot(run);
  EXPECT_TRUE(run.texts.empty());
}

TEST(RelaySimTls, ServesWssWithAGeneratedCertificate) {
  const auto& certs = test_support::test_certificates();
  Simulator sim({"--ws-port", "0", "--tls-cert", certs.good_cert, "--tls-key", certs.good_key,
                 "--rate", "500"});
  const auto port = sim.port();
  ASSERT_TRUE(port.has_value()) << sim.output();

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(certs.ca);
  // A client context does not verify by default, so without this line the handshake would also
  // succeed with a certificate that the test CA did not sign.
  tls.set_verify_mode(asio::ssl::verify_peer);
  Client<asio::ssl::stream<tcp::socket>> client;
  ASSERT_EQ(client.open(*port, "/api/ws/l2", tls), 101u);
  client.send_text(kSubscribe);
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value()) << client.ended.message();
    auto decoded = decode(frame->payload);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->seq, seq);
  }
}

}  // namespace
