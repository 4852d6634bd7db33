// The QUIC datagram pipeline over loopback: the simulator's QUIC endpoint sends depth messages
// as datagrams as fast as congestion control lets it; the client decodes each one, checks its
// seq, dispatches it to the depth channel, and a consumer applies it to an L2Book. The figure
// is messages per second through the whole pipeline, wall time from the subscribe to the last
// record applied (sender and receiver share the machine's cores).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ladderline/book.hpp"
#include "ladderline/log.hpp"
#include "ladderline/quic_client.hpp"
#include "msgpack_builder.hpp"
#include "quic_server.hpp"
#include "test_support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace sim = ladderline::relay_sim;
using namespace std::chrono_literals;
using ladderline::test_support::test_certificates;

std::vector<std::string> depth_messages(std::uint64_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  const char* const exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS"};
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    const auto position = static_cast<std::int32_t>(seq % 40);
    out.push_back(ladderline::testing::encode(ladderline::testing::relay_depth(
        seq, "BENCH", position, seq < 40 ? 0 : 1, position % 2 == 0 ? "bid" : "ask",
        100.0 + 0.01 * position, 100 + static_cast<std::int64_t>(seq % 7), exchanges[seq % 4])));
  }
  return out;
}

asio::awaitable<void> send_all(std::shared_ptr<sim::QuicSession> session,
                               std::shared_ptr<const std::vector<std::string>> messages) {
  const auto deadline = sim::Clock::now() + 10s;
  for (int line = 0; line < 2; ++line) {  // auth, then subscribe
    const auto event = co_await session->next_line(deadline);
    if (!std::holds_alternative<std::string>(event)) co_return;
    std::string ok = "{\"status\":\"ok\"}\n";
    if (line == 0 && !co_await session->send_control(std::move(ok))) co_return;
  }
  for (const auto& message : *messages) {
    if (!co_await session->send_datagram(message)) co_return;
  }
  for (;;) {
    const auto event = co_await session->next_line(sim::Clock::now() + 60s);
    if (std::holds_alternative<sim::Closed>(event)) co_return;
  }
}

// What the consumer has applied so far, and when it applied the last one.
struct Progress {
  std::atomic<std::uint64_t> applied{0};
  std::atomic<std::int64_t> last_ns{0};
};

asio::awaitable<void> apply_all(ladderline::runtime::Receiver<ladderline::book::DepthUpdate> depth,
                                std::shared_ptr<Progress> progress) {
  ladderline::book::L2Book book("BENCH");
  for (;;) {
    auto update = co_await depth.receive();
    if (!update) break;
    book.apply_update(*update);
    progress->last_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
    progress->applied.fetch_add(1);
  }
}

void BM_QuicDatagramPipeline(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  auto messages = std::make_shared<const std::vector<std::string>>(depth_messages(count));
  ::setenv("SSL_CERT_FILE", test_certificates().ca.c_str(), 1);
  std::uint64_t received = 0;
  for (auto _ : state) {
    ladderline::runtime::Runtime runtime(2);
    sim::QuicServerOptions options;
    options.tls_cert = test_certificates().good_cert;
    options.tls_key = test_certificates().good_key;
    auto server = sim::start_quic_endpoint(runtime.executor(), options,
                                           [messages](std::shared_ptr<sim::QuicSession> session) {
                                             return send_all(std::move(session), messages);
                                           });
    if (!server) {
      state.SkipWithError(server.error().c_str());
      return;
    }
    auto feeds = ladderline::ws_client::make_feeds();
    auto progress = std::make_shared<Progress>();
    auto [stop, stop_receiver] = ladderline::runtime::make_stop_signal();
    auto connected = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    ladderline::runtime::spawn_detached(runtime.executor(),
                                        apply_all(std::move(feeds.receivers.depth), progress));
    ladderline::runtime::spawn_detached(
        runtime.executor(),
        ladderline::quic_client::subscribe("quic://127.0.0.1:" + std::to_string((*server)->port()),
                                           "key", "BENCH", false, std::move(stop_receiver),
                                           connected, std::move(feeds.senders)));
    // Datagrams may be lost (that is what they are for): the run ends when every message is
    // in or nothing has come for a second.
    std::uint64_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (progress->applied.load() < count &&
           std::chrono::steady_clock::now() - quiet_since < 1s) {
      std::this_thread::sleep_for(5ms);
      if (const auto now_applied = progress->applied.load(); now_applied != seen) {
        seen = now_applied;
        quiet_since = std::chrono::steady_clock::now();
      }
    }
    stop.send(true);
    (*server)->stop();
    runtime.shutdown();
    const auto applied = progress->applied.load();
    if (applied == 0) {
      state.SkipWithError("no message arrived");
      return;
    }
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress->last_ns.load()));
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    received += applied;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["lost"] = static_cast<double>(state.iterations() * count - received);
}

BENCHMARK(BM_QuicDatagramPipeline)
    ->Arg(200'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
