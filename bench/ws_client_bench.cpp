// Throughput of the WebSocket relay client over loopback: ladderline-relay-sim floods depth
// messages (many frames per socket write, so the sender is not the limit), and the real
// `ws_client::subscribe` task reads, decodes, checks the sequence, dispatches and sends each
// record on the depth channel to a task that applies it to an `L2Book`.
//
// Counters: `msgs_per_s` (wall clock, connect included) and `msgs_per_cpu_s` (the messages
// divided by the CPU time of this process: the client and the book task together, i.e. the
// rate one core would reach). The simulator's CPU is not counted. Argument: runtime threads.
#include "ladderline/ws_client.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ladderline/book.hpp"
#include "test_support/sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace runtime = ladderline::runtime;
namespace ws_client = ladderline::ws_client;
using namespace std::chrono_literals;

constexpr std::uint64_t kMessages = 1'000'000;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Applies every update to a book; fulfils `done` after `count` of them.
asio::awaitable<void> apply_to_book(runtime::Receiver<ladderline::book::DepthUpdate> depth,
                                    std::uint64_t count, std::promise<void>& done) {
  ladderline::book::L2Book book("AAPL");
  std::uint64_t applied = 0;
  for (;;) {
    auto update = depth.try_receive();
    if (!update) update = co_await depth.receive();
    if (!update) co_return;
    book.apply_update(*update);
    if (++applied == count) done.set_value();
  }
}

void BM_WsClientFlood(benchmark::State& state) {
  ladderline::test_support::SimProcess sim(
      RELAY_SIM_PATH, {"--ws-port", "0", "--flood", std::to_string(kMessages)});
  const auto port = sim.port();
  if (!port) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/l2", *port);
  runtime::Runtime rt(static_cast<std::size_t>(state.range(0)));

  double cpu = 0.0;
  double wall = 0.0;
  for (auto _ : state) {
    auto feeds = ws_client::make_feeds();
    auto [stop, stop_rx] = runtime::make_stop_signal();
    std::promise<void> done;
    auto finished = done.get_future();

    const auto cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto consumer = runtime::spawn(
        rt.executor(), apply_to_book(std::move(feeds.receivers.depth), kMessages, done));
    auto client = runtime::spawn(rt.executor(),
                                 ws_client::subscribe("AAPL", url, std::move(stop_rx),
                                                      std::make_shared<std::atomic<bool>>(false),
                                                      std::move(feeds.senders), false));
    const bool complete = finished.wait_for(60s) == std::future_status::ready;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = cpu_seconds() - cpu_start;

    stop.send(true);
    while (!client.finished() || !consumer.finished()) std::this_thread::sleep_for(1ms);
    if (!complete) {
      state.SkipWithError("the flood did not arrive within 60 s");
      break;
    }
    state.SetIterationTime(seconds);
    wall += seconds;
    cpu += used;
  }
  const auto total = static_cast<double>(kMessages * state.iterations());
  state.counters["msgs_per_s"] = total / wall;
  state.counters["msgs_per_cpu_s"] = total / cpu;
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_WsClientFlood)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
