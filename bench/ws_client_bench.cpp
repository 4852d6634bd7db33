// Throughput of the WebSocket relay client over loopback: ladderline-relay-sim floods depth
// messages (many frames per socket write, so the sender is not the limit), and the real
// `ws_client::subscribe` task reads, decodes, checks the sequence, dispatches and sends each
// record on the depth channel to a task that applies it to an `L2Book`, waiting as the
// program's depth task does (stop first, then records).
//
// Beside it, in the same run, its two peers on the same flood, each on one task: Beast's
// WebSocket stream (`async_read` + decode) and our own frame reader (the connection the client
// uses: 256 KB reads, frames parsed in place, + decode). They bound what the pipeline's channel
// and second task may cost.
//
// The program runs the client and its depth task on a thread of their own, beside the shared
// runtime of its other tasks: `BM_WsClientFloodAsProgram` measures that arrangement (with a
// shared runtime of two threads, idle here). `BM_WsClientFlood` puts both tasks on one shared
// runtime of 1 or 2 threads instead, where with 2 each record is written on one thread and read
// on another.
//
// Counters: `msgs_per_s` (wall clock, connect included) and `msgs_per_cpu_s` (the messages
// divided by the CPU time of this process: every task together, i.e. the rate one core would
// reach). The simulator's CPU is not counted. Argument: threads of the shared runtime.
#include "ladderline/ws_client.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "ladderline/book.hpp"
#include "ladderline/runtime/select.hpp"
#include "test_support/sim_process.hpp"
#include "ws_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace runtime = ladderline::runtime;
namespace ws_client = ladderline::ws_client;
namespace l2_types = ladderline::l2_types;
using namespace std::chrono_literals;

constexpr std::uint64_t kMessages = 1'000'000;
constexpr auto kFloodLimit = 60s;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// True for a binary payload that decodes to a depth message: what both peers count.
bool decodes_to_depth(std::string_view payload) {
  const auto envelope = l2_types::decode_envelope(payload);
  return envelope && std::holds_alternative<l2_types::DepthMessage>(envelope->message);
}

// Applies every update to a book; fulfils `done` after `count` of them.
asio::awaitable<void> apply_to_book(runtime::Receiver<ladderline::book::DepthUpdate> depth,
                                    runtime::StopReceiver stop, std::uint64_t count,
                                    std::promise<void>& done) {
  ladderline::book::L2Book book("AAPL");
  runtime::PrioritisedWait<ladderline::book::DepthUpdate> wait(std::move(stop), std::move(depth));
  std::uint64_t applied = 0;
  for (;;) {
    auto event = co_await wait.next();
    auto* update = std::get_if<1>(&event);
    if (update == nullptr) co_return;
    book.apply_update(*update);
    if (++applied == count) done.set_value();
  }
}

// Peer: Beast's stream, one `async_read` per message.
asio::awaitable<void> beast_read_decode(unsigned short port, std::uint64_t count,
                                        std::promise<void>& done) {
  const auto executor = co_await asio::this_coro::executor;
  beast::websocket::stream<asio::ip::tcp::socket> ws(executor);
  const asio::ip::tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  co_await ws.next_layer().async_connect(relay, asio::use_awaitable);
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1", "/api/ws/l2", asio::use_awaitable);
  ws.text(true);
  const std::string subscribe = l2_types::subscribe_message("AAPL");
  co_await ws.async_write(asio::buffer(subscribe), asio::use_awaitable);
  beast::flat_buffer buffer;
  std::uint64_t decoded = 0;
  while (decoded < count) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto bytes = buffer.cdata();
    if (decodes_to_depth({static_cast<const char*>(bytes.data()), bytes.size()})) ++decoded;
    buffer.consume(buffer.size());
  }
  done.set_value();
}

// Peer: the client's own connection and frame codec, without channel or dispatch.
asio::awaitable<void> codec_read_decode(std::string url, std::uint64_t count,
                                        std::promise<void>& done) {
  namespace detail = ws_client::detail;
  auto opened = co_await detail::open_connection(detail::parse_ws_url(url).value());
  if (!opened) co_return;
  auto& connection = *std::get<std::unique_ptr<detail::Connection<detail::TcpStream>>>(*opened);
  const std::string subscribe = l2_types::subscribe_message("AAPL");
  const auto sent = co_await connection.send(ladderline::ws_frame::Opcode::Text, subscribe);
  if (!sent) co_return;
  std::uint64_t decoded = 0;
  while (decoded < count) {
    auto next = connection.next_message();
    if (!next) co_return;
    if (!*next) {
      const auto ec = co_await connection.read_more();
      if (ec) co_return;
      continue;
    }
    const auto& message = **next;
    if (message.kind == ladderline::ws_frame::MessageKind::Binary &&
        decodes_to_depth(message.payload)) {
      ++decoded;
    }
  }
  done.set_value();
  connection.drop();
}

// Runs `start` once per iteration on a runtime of `state.range(0)` threads against a fresh
// flooding simulator connection. `start(rt, port, done)` spawns the tasks, which fulfil `done`
// once every message has arrived, and returns what stops them; the time and CPU to that point
// are measured, the teardown is not.
using Start =
    std::function<std::function<void()>(runtime::Runtime&, unsigned short, std::promise<void>&)>;

void run_flood(benchmark::State& state, const Start& start) {
  ladderline::test_support::SimProcess sim(
      RELAY_SIM_PATH, {"--ws-port", "0", "--flood", std::to_string(kMessages)});
  const auto port = sim.port();
  if (!port) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  runtime::Runtime rt(static_cast<std::size_t>(state.range(0)));

  double cpu = 0.0;
  double wall = 0.0;
  for (auto _ : state) {
    std::promise<void> done;
    auto finished = done.get_future();
    const auto cpu_start = cpu_seconds();
    const auto begin = std::chrono::steady_clock::now();
    const auto stop = start(rt, *port, done);
    const bool complete = finished.wait_for(kFloodLimit) == std::future_status::ready;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double used = cpu_seconds() - cpu_start;
    stop();
    if (!complete) {
      state.SkipWithError("the flood did not arrive in time");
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

void wait_finished(const runtime::TaskHandle& task) {
  while (!task.finished()) std::this_thread::sleep_for(1ms);
}

// Starts the client and the task that applies its depth records to a book, both on
// `executor`; returns what stops them.
std::function<void()> start_pipeline(runtime::Executor executor, unsigned short port,
                                     std::promise<void>& done) {
  auto feeds = ws_client::make_feeds();
  auto stop = std::make_shared<runtime::StopSender>();
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/l2", port);
  auto consumer = runtime::spawn(executor, apply_to_book(std::move(feeds.receivers.depth),
                                                         stop->subscribe(), kMessages, done));
  auto client =
      runtime::spawn(executor, ws_client::subscribe("AAPL", url, stop->subscribe(),
                                                    std::make_shared<std::atomic<bool>>(false),
                                                    std::move(feeds.senders), false));
  return [stop, client, consumer] {
    stop->send(true);
    wait_finished(client);
    wait_finished(consumer);
  };
}

void BM_WsClientFlood(benchmark::State& state) {
  run_flood(state, [](runtime::Runtime& rt, unsigned short port, std::promise<void>& done) {
    return start_pipeline(rt.executor(), port, done);
  });
}

void BM_WsClientFloodAsProgram(benchmark::State& state) {
  // Like the program's, it lives as long as the shared runtime: its thread is warm for every run.
  runtime::Runtime pipeline(1);
  run_flood(state, [&pipeline](runtime::Runtime&, unsigned short port, std::promise<void>& done) {
    return start_pipeline(pipeline.executor(), port, done);
  });
}

void BM_BeastReadDecode(benchmark::State& state) {
  run_flood(state, [](runtime::Runtime& rt, unsigned short port, std::promise<void>& done) {
    auto reader = runtime::spawn(rt.executor(), beast_read_decode(port, kMessages, done));
    return std::function<void()>([reader] {
      reader.abort();
      wait_finished(reader);
    });
  });
}

void BM_CodecReadDecode(benchmark::State& state) {
  run_flood(state, [](runtime::Runtime& rt, unsigned short port, std::promise<void>& done) {
    const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/l2", port);
    auto reader = runtime::spawn(rt.executor(), codec_read_decode(url, kMessages, done));
    return std::function<void()>([reader] {
      reader.abort();
      wait_finished(reader);
    });
  });
}

// Peers first, then the pipeline, for each thread count: neighbours in time share the
// machine's mood.
BENCHMARK(BM_BeastReadDecode)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CodecReadDecode)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_WsClientFlood)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_WsClientFloodAsProgram)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
