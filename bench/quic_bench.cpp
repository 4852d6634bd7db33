// The QUIC datagram pipeline over loopback: the simulator's QUIC endpoint sends depth messages
// as datagrams; the client decodes each one, checks its seq, dispatches it to the depth channel,
// and a consumer applies it to an L2Book.
//
// Figures, each beside its goal or peer in the same run:
// - items_per_second: messages per second of wall time from the subscribe to the last record
//   applied (handshake included). The simulator sends from a runtime thread of its own, so
//   sender and client compete for the machine's two cores as a relay on another host would
//   not; `goal` is what the client must carry. The figure cannot pass sent_per_s: where the two
//   are close, the sender, not the client, set it.
// - per_client_cpu_s: messages per CPU-second of the client's runtime thread (the process's CPU
//   time less the sender thread's): the client's own cost, which the wall figure does not show
//   here. It still moves with the machine's load (wake-ups cost more on a busy machine).
// - lost: messages that never reached the book. At a paced 0.5 M/s none may be lost;
//   sent_per_s says whether the sender really offered that much.
// - BM_BareUdpDrain, the peers: the same messages packed as densely as QUIC packs them, queued
//   on a loopback socket and counted by a bare drain (no QUIC, no decode, no book), one `recv`
//   a packet beside one `recvmmsg` for many: what the socket read alone costs here.
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "ladderline/book.hpp"
#include "ladderline/log.hpp"
#include "ladderline/quic_client.hpp"
#include "ladderline/udp_batch.hpp"
#include "msgpack_builder.hpp"
#include "quic_server.hpp"
#include "test_support/test_ca.hpp"
#include "test_support/udp_pair.hpp"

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

constexpr double kGoalPerSecond = 1'000'000;
constexpr double kPacedRate = 500'000;  // offered by the paced run, which must lose nothing

// How long the sender took from its first datagram to its last: what it really offered.
struct Sending {
  std::atomic<double> seconds{0};
};

// Sends every message as a datagram: `rate` per second (in 1 ms steps), or with `rate` 0 as
// fast as congestion control lets it.
asio::awaitable<void> send_all(std::shared_ptr<sim::QuicSession> session,
                               std::shared_ptr<const std::vector<std::string>> messages,
                               double rate, std::shared_ptr<Sending> sending) {
  const auto deadline = sim::Clock::now() + 10s;
  for (int line = 0; line < 2; ++line) {  // auth, then subscribe
    const auto event = co_await session->next_line(deadline);
    if (!std::holds_alternative<std::string>(event)) co_return;
    std::string ok = "{\"status\":\"ok\"}\n";
    if (line == 0 && !co_await session->send_control(std::move(ok))) co_return;
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto start = sim::Clock::now();
  std::size_t sent = 0;
  while (sent < messages->size()) {
    std::size_t due = messages->size();
    if (rate > 0) {
      const std::chrono::duration<double> elapsed = sim::Clock::now() - start;
      due = std::min(due, static_cast<std::size_t>(elapsed.count() * rate) + 1);
    }
    for (; sent < due; ++sent) {
      if (!co_await session->send_datagram((*messages)[sent])) co_return;
    }
    if (sent < messages->size()) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  sending->seconds = std::chrono::duration<double>(sim::Clock::now() - start).count();
  for (;;) {
    const auto event = co_await session->next_line(sim::Clock::now() + 60s);
    if (std::holds_alternative<sim::Closed>(event)) co_return;
  }
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU clock of the (one) thread that runs `runtime`.
clockid_t thread_clock_of(ladderline::runtime::Runtime& runtime) {
  auto clock = asio::post(runtime.executor(), asio::use_future([] {
                            clockid_t id{};
                            ::pthread_getcpuclockid(::pthread_self(), &id);
                            return id;
                          }));
  return clock.get();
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

// Offers `range(0)` messages at `range(1)` per second (0: as fast as the sender can).
void BM_QuicDatagramPipeline(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const auto rate = static_cast<double>(state.range(1));
  auto messages = std::make_shared<const std::vector<std::string>>(depth_messages(count));
  ::setenv("SSL_CERT_FILE", test_certificates().ca.c_str(), 1);
  std::uint64_t received = 0;
  double client_cpu = 0;
  double send_seconds = 0;
  for (auto _ : state) {
    ladderline::runtime::Runtime sender_runtime(1);
    // The client and the depth task on a thread of their own, as the program runs them.
    ladderline::runtime::Runtime runtime(1);
    const auto sender_clock = thread_clock_of(sender_runtime);
    auto sending = std::make_shared<Sending>();
    sim::QuicServerOptions options;
    options.tls_cert = test_certificates().good_cert;
    options.tls_key = test_certificates().good_key;
    auto server = sim::start_quic_endpoint(
        sender_runtime.executor(), options,
        [messages, rate, sending](std::shared_ptr<sim::QuicSession> session) {
          return send_all(std::move(session), messages, rate, sending);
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
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(sender_clock);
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
    client_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(sender_clock) - cpu_start;
    stop.send(true);
    (*server)->stop();
    runtime.shutdown();
    sender_runtime.shutdown();
    const auto applied = progress->applied.load();
    if (applied == 0) {
      state.SkipWithError("no message arrived");
      return;
    }
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress->last_ns.load()));
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    received += applied;
    send_seconds += sending->seconds;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  // What the sender managed: on a busy machine a paced run may fall short of its rate.
  state.counters["sent_per_s"] =
      static_cast<double>(state.iterations() * count) / std::max(send_seconds, 1e-9);
  state.counters["per_client_cpu_s"] = static_cast<double>(received) / client_cpu;
  state.counters["lost"] = static_cast<double>(state.iterations() * count - received);
  if (rate > 0) {
    state.counters["paced_at"] = rate;
    state.counters["goal_lost"] = 0;
  } else {
    state.counters["goal"] = kGoalPerSecond;
  }
}

BENCHMARK(BM_QuicDatagramPipeline)
    ->ArgNames({"messages", "rate"})
    ->Args({200'000, 0})
    ->Args({200'000, static_cast<std::int64_t>(kPacedRate)})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- the peer: the same messages through the bare socket path ---

// Messages packed as QUIC packs datagram frames: length-prefixed, up to a full packet.
std::vector<std::string> packed(const std::vector<std::string>& messages) {
  constexpr std::size_t kPacket = 1'452;
  std::vector<std::string> out(1);
  for (const auto& m : messages) {
    if (out.back().size() + 2 + m.size() > kPacket) out.emplace_back();
    out.back().push_back(static_cast<char>(m.size() >> 8));
    out.back().push_back(static_cast<char>(m.size()));
    out.back() += m;
  }
  return out;
}

// Drains a socket that already holds `range(1)` of the pipeline's messages (~1,000 packets),
// with one `recv` a packet (arm 0, what the client did before) or through the batch reader
// (arm 1). No sender runs meanwhile, so the figure is the reading side's alone.
void BM_BareUdpDrain(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  const auto per_round = static_cast<std::uint64_t>(state.range(1));
  const auto packets = packed(depth_messages(per_round));
  const ladderline::test_support::UdpPair pair;
  const int buffer = 2 * 1024 * 1024;  // as the QUIC client asks for
  ::setsockopt(pair.receiver(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ladderline::udp_batch::Reader reader(pair.receiver(), ladderline::udp_batch::Reader::Gro::Off);
  std::vector<std::uint8_t> one(65'536);
  std::uint64_t messages = 0;
  const auto count_messages = [&](ladderline::udp_batch::Datagram d) {
    for (std::size_t at = 0; at + 2 <= d.size();
         at += 2 + (static_cast<std::size_t>(d[at]) << 8 | d[at + 1]))
      ++messages;
  };
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& p : packets) ::send(pair.sender(), p.data(), p.size(), 0);
    state.ResumeTiming();
    if (batched) {
      ladderline::udp_batch::drain([&] { return reader.read_batch(count_messages); }, 1'000'000);
    } else {
      for (;;) {
        const auto n = ::recv(pair.receiver(), one.data(), one.size(), MSG_DONTWAIT);
        if (n < 0) break;
        count_messages({one.data(), static_cast<std::size_t>(n)});
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["lost"] = static_cast<double>(state.iterations() * per_round - messages);
}

BENCHMARK(BM_BareUdpDrain)
    ->ArgNames({"recvmmsg", "messages"})
    ->Args({0, 14'000})
    ->Args({1, 14'000});

}  // namespace
