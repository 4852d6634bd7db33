/*
 * Exercises the channel, stop signal, prioritised wait, doorbell, tasks, async mutex and guarded
 * value on a runtime with two worker threads, and the interval clock on made-up time points. The
 * test thread stays outside the runtime: it starts coroutines with spawn, or hands one to run and
 * blocks on its future. To reach a given interleaving, tests poll observable state such as the
 * number of parked senders, or sleep a few milliseconds where no such state is at hand. Spawned
 * coroutines often hold references to a test's locals, so they are joined before those locals go
 * out of scope. Waits have a time limit, so that a lost wake-up shows up as a failure rather than
 * a hang.
 */
#include "ladderline/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "ladderline/log.hpp"

namespace ladderline::runtime {
namespace {

using namespace std::chrono_literals;

// Well above the 2 s that counts as prompt and well below the 60 s sleeps used as endless waits,
// so a test cannot pass by letting such a sleep run out.
constexpr auto kTimeout = 10s;

// Runs `body` on the runtime and returns its result; fails the test instead of hanging.
template <typename T>
T run(Runtime& rt, asio::awaitable<T> body) {
  // Each call gets a strand of its own, so the body never runs concurrently with itself but may
  // run alongside other tasks. The caller blocks below, so call this from a thread outside the
  // runtime; blocking a worker could starve the very coroutine it waits for.
  auto future = asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future);
  if (future.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::terminate();  // the coroutine still references the test's locals
  }
  // An exception that escapes the body is rethrown here, in the test thread, and fails the test.
  return future.get();
}

// Waits (briefly, in real time) for a condition that another thread makes true.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = SteadyClock::now() + kTimeout;
  while (SteadyClock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that came true during the final sleep or while this thread was
  // not scheduled.
  return condition();
}

// Joins the task and checks that it took under 2 s. Without that bound, a join that is merely slow
// would pass as long as it stayed within the 10 s that run allows.
void join_promptly(Runtime& rt, const TaskHandle& task) {
  const auto start = SteadyClock::now();
  run(rt, task.join());
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(task.finished());
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Being a fixture member, the runtime outlives the locals of the test body. A task still running
  // when the body returns would therefore go on using dead references, which is why tests join
  // what they spawn.
  Runtime rt_{2};
};

// --- channel ---

TEST_F(RuntimeTest, ReceiverDrainsQueuedRecordsAfterEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(8);
  {
    auto second = tx;
    EXPECT_TRUE(second.try_send(1).has_value());
    EXPECT_TRUE(run(rt_, tx.send(2)).has_value());
  }
  EXPECT_TRUE(run(rt_, tx.send(3)).has_value());
  EXPECT_FALSE(rx.ended());
  // The last sender goes here; the copy went at the end of the block above. With a sender still
  // alive, the fourth receive below would wait instead of returning nullopt.
  tx.reset();

  std::vector<std::optional<int>> got;
  for (int i = 0; i < 4; ++i) got.push_back(run(rt_, rx.receive()));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
  EXPECT_TRUE(rx.ended());
}

TEST_F(RuntimeTest, ReceiveWaitsForASendAndForTheLastSenderToGo) {
  auto [tx, rx] = make_channel<std::string>(4);
  // The receives block their caller, so they get a thread of their own while the test thread
  // sends. The init-capture gives the lambda a plain reference to the structured binding.
  auto receiving = std::async(std::launch::async, [&, &rx = rx] {
    std::vector<std::optional<std::string>> got;
    got.push_back(run(rt_, rx.receive()));
    got.push_back(run(rt_, rx.receive()));
    return got;
  });
  // Gives the first receive time to be waiting already when the record is sent. The expected
  // result is the same if it is not, so a slow machine weakens the test but does not break it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(run(rt_, tx.send("a")).has_value());
  std::this_thread::sleep_for(20ms);
  tx.reset();
  ASSERT_EQ(receiving.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(receiving.get(), (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

TEST_F(RuntimeTest, SendOnAFullChannelWaitsUntilTheReceiverTakesOne) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  // A refused record is not lost: it comes back as the error value, here 3.
  EXPECT_EQ(tx.try_send(3), (std::expected<void, int>(std::unexpected(3))));

  std::atomic<bool> sent = false;
  // The coroutine lambda captures nothing and takes its state as parameters. Parameters are stored
  // in the coroutine frame, whereas captures stay in the lambda object, a temporary that is gone
  // before the coroutine finishes. Keep to this pattern when adding tasks.
  auto sender =
      spawn(rt_.executor(), [](Sender<int> tx, std::atomic<bool>& sent) -> asio::awaitable<void> {
        EXPECT_TRUE((co_await tx.send(3)).has_value());
        sent = true;
      }(tx, sent));
  // Only once the sender is known to be parked does the check that nothing was sent mean
  // something; before that it could pass simply because the task had not started.
  ASSERT_TRUE(eventually([&] { return rx.parked_senders() == 1; }));
  EXPECT_FALSE(sent);

  // Taking 1 frees one of the two places, so the parked 3 gets in behind 2 and the order of
  // sending is kept.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  run(rt_, sender.join());
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// The receiver takes what is queued in one go and hands it out a record at a time; what it
// still holds keeps its places, and each record it hands out frees one at once.
TEST_F(RuntimeTest, RecordsTheReceiverHoldsCountAgainstTheCapacity) {
  auto [tx, rx] = make_channel<int>(3);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.try_send(i).has_value());
  EXPECT_EQ(rx.try_receive(), 1);  // takes 1, 2 and 3; holds 2 and 3
  // Handing out 1 left two records held, so one of the three places is free: 4 fits and 5 is
  // refused. If the held records did not count, 5 would fit as well.
  EXPECT_TRUE(tx.try_send(4).has_value());
  EXPECT_EQ(tx.try_send(5), (std::expected<void, int>(std::unexpected(5))));
  // The size covers both sides: 2 and 3 in the held batch and 4 in the queue.
  EXPECT_EQ(rx.size(), 3u);

  std::atomic<bool> sent = false;
  auto sender =
      spawn(rt_.executor(), [](Sender<int> tx, std::atomic<bool>& sent) -> asio::awaitable<void> {
        EXPECT_TRUE((co_await tx.send(5)).has_value());
        sent = true;
      }(tx, sent));
  ASSERT_TRUE(eventually([&] { return rx.parked_senders() == 1; }));
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive(), 2);  // out of the held batch: 5 takes its place
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  run(rt_, sender.join());
  // With 2 handed out and 5 let in, the channel holds 3, 4 and 5 and is full again. A place freed
  // twice would let 6 through.
  EXPECT_EQ(tx.try_send(6), (std::expected<void, int>(std::unexpected(6))));
  for (int expected : {3, 4, 5}) EXPECT_EQ(rx.try_receive(), expected);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(RuntimeTest, DroppingTheReceiverWakesBlockedSendersWithTheirRecords) {
  auto [tx, rx] = make_channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("queued").has_value());
  // The two senders run on different strands and may finish at the same moment, so their results
  // are pushed under a lock.
  std::mutex m;
  auto results = std::make_shared<std::vector<std::expected<void, std::string>>>();
  std::vector<TaskHandle> senders;
  for (const char* value : {"first", "second"}) {
    senders.push_back(
        spawn(rt_.executor(),
              [](Sender<std::string> tx, std::string value,
                 std::shared_ptr<std::vector<std::expected<void, std::string>>> results,
                 std::mutex& m) -> asio::awaitable<void> {
                auto r = co_await tx.send(std::move(value));
                std::lock_guard lock(m);
                results->push_back(std::move(r));
              }(tx, value, results, m)));
  }
  // Both must be parked before the receiver goes; otherwise a late one would only test sending to
  // a channel that is already closed.
  ASSERT_TRUE(eventually([&] { return rx.parked_senders() == 2; }));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(results->empty());
  }
  { auto gone = std::move(rx); }
  for (auto& s : senders) join_promptly(rt_, s);
  std::lock_guard lock(m);
  ASSERT_EQ(results->size(), 2u);
  std::vector<std::string> handed_back;
  for (auto& r : *results) {
    ASSERT_FALSE(r.has_value());
    handed_back.push_back(r.error());
  }
  // Which sender parks or wakes first is up to the scheduler, so the records are compared in
  // sorted order.
  std::sort(handed_back.begin(), handed_back.end());
  EXPECT_EQ(handed_back, (std::vector<std::string>{"first", "second"}));
  // With the receiver gone a send no longer waits for room, although "queued" had filled the
  // single place: it fails at once and returns its record.
  EXPECT_EQ(run(rt_, tx.send("late")), (std::expected<void, std::string>(std::unexpected("late"))));
}

TEST_F(RuntimeTest, AbortedSendLeavesTheChannelAsBefore) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1).has_value());
  auto blocked = spawn(rt_.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
    (void)co_await tx.send(2);
    ADD_FAILURE() << "an aborted send completed";
  }(tx));
  // Aborted while parked, the case that must hand the record back and free nothing.
  ASSERT_TRUE(eventually([&] { return rx.parked_senders() == 1; }));
  // An aborted task does not continue after the await it is blocked in, so the failure line in the
  // coroutine is reached only if the send completes after all.
  blocked.abort();
  join_promptly(rt_, blocked);

  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);  // the aborted record never arrives
  EXPECT_TRUE(tx.try_send(3).has_value());    // and its place is free
  EXPECT_EQ(rx.try_receive(), 3);
}

// Receives are aborted at random moments while a producer fills the channel, one record at a
// time or in bursts whose wake-ups it holds: every record still arrives exactly once and in
// order.
class AbortedReceives : public RuntimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(AbortedReceives, LoseNoRecord) {
  constexpr int kCount = 3000;
  const int burst = GetParam();
  // Sixteen places are fewer than the longer burst of 25, so that producer also runs into a full
  // channel while it holds its wake-ups.
  auto [tx, rx] = make_channel<int>(16);
  auto producer = spawn(rt_.executor(), [](Sender<int> tx, int burst) -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      if (i % burst == 0) tx.hold_wakeups();
      EXPECT_TRUE((co_await tx.send(i)).has_value());
      if ((i + 1) % burst == 0) tx.release_wakeups();
      if (i % 97 == 0) {
        // The pause may fall inside a burst: i = 97 belongs to the burst 75 to 99, which is
        // released only after 99. The flush lets the consumer have what is queued so far during
        // the sleep, without ending the hold.
        tx.flush_wakeups();
        co_await sleep_for(1ms);
      }
    }
  }(std::move(tx), burst));

  std::mutex m;
  std::vector<int> got;
  // The fixed seed repeats the same series of delays, 0 to 1999 microseconds, in each run; the
  // interleaving of the threads still varies.
  std::mt19937 rng(7);
  // Ends once the producer's sender, the only one since tx was moved into it, is gone and the
  // records have been drained.
  while (!rx.ended()) {
    auto consumer =
        spawn(rt_.executor(),
              [](Receiver<int>& rx, std::mutex& m, std::vector<int>& got) -> asio::awaitable<void> {
                // There is no suspension between getting a record and storing it, so an abort
                // cannot fall between the two. A record missing from the result was therefore lost
                // inside receive.
                while (auto v = co_await rx.receive()) {
                  std::lock_guard lock(m);
                  got.push_back(*v);
                }
              }(rx, m, got));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    consumer.abort();
    // Consumers share one receiver by reference, so the old one must have ended before the next
    // starts. The last join also makes it fine to read the results below without the lock.
    join_promptly(rt_, consumer);
  }
  join_promptly(rt_, producer);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  // Together with the count above, this rules out a lost, repeated or reordered record.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

INSTANTIATE_TEST_SUITE_P(Channel, AbortedReceives, ::testing::Values(1, 25),
                         [](const auto& info) { return "Burst" + std::to_string(info.param); });

// Several producers on the two worker threads; each record arrives exactly once, in its
// producer's order.
TEST_F(RuntimeTest, ChannelUnderConcurrentProducers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 50'000;
  struct Item {
    int producer;
    int seq;
  };
  // Small against the 200,000 records sent, so that producers keep running into a full channel and
  // parking.
  auto [tx, rx] = make_channel<Item>(64);
  std::vector<TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(rt_.executor(), [](Sender<Item> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i)
        EXPECT_TRUE((co_await tx.send(Item{p, i})).has_value());
    }(tx, p)));
  }
  // The producers have copies of their own. If this one stayed, the receive loop below would never
  // see the channel end.
  tx.reset();

  std::vector<int> next(kProducers, 0);
  const bool in_order =
      run(rt_, [](Receiver<Item>& rx, std::vector<int>& next) -> asio::awaitable<bool> {
        while (auto item = co_await rx.receive()) {
          // Compares the record with the number expected next from its producer and moves that
          // number on. After 0 and 1, for example, a 3 (lost 2) or a second 1 (repeat) ends the
          // loop with false.
          if (item->seq != next[item->producer]++) co_return false;
        }
        co_return true;
      }(rx, next));
  EXPECT_TRUE(in_order);
  // Catches what the loop cannot: records missing from a producer's tail leave no gap, only a
  // count below 50,000.
  EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
  for (auto& p : producers) run(rt_, p.join());
}

// --- channel: bursts with held wake-ups ---

// One producer sends in bursts (wake-ups held, released at the end), another one record at a
// time, both pausing now and then so that the consumer, the program's prioritised wait, often
// sleeps when a burst begins. A wake-up lost anywhere hangs the consumer; every record arrives
// once, in its producer's order.
TEST_F(RuntimeTest, BurstsAndSingleSendsArriveInEachProducersOrder) {
  constexpr int kPerProducer = 4000;
  struct Item {
    int producer;
    int seq;
  };
  auto [tx, rx] = make_channel<Item>(16);
  // The stop sender is never used but must stay alive: once it is gone, the signal reads as a stop
  // and the wait below would report that instead of records.
  auto [stop_tx, stop] = make_stop_signal();
  auto bursts = spawn(rt_.executor(), [](Sender<Item> tx) -> asio::awaitable<void> {
    std::mt19937 rng(11);
    for (int i = 0; i < kPerProducer;) {
      tx.hold_wakeups();
      // Bursts of 1 to 40 records against 16 places: some fit entirely, others fill the channel
      // and must wait in the middle. The inner loop also advances i, so the last burst is cut off
      // at the total.
      for (int n = 1 + static_cast<int>(rng() % 40); n > 0 && i < kPerProducer; --n, ++i)
        EXPECT_TRUE((co_await tx.send(Item{0, i})).has_value());
      tx.release_wakeups();
      if (rng() % 4 == 0) co_await sleep_for(std::chrono::microseconds(rng() % 500));
    }
  }(tx));
  auto singles = spawn(rt_.executor(), [](Sender<Item> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kPerProducer; ++i) {
      EXPECT_TRUE((co_await tx.send(Item{1, i})).has_value());
      if (i % 50 == 0) co_await sleep_for(std::chrono::microseconds(300));
    }
  }(tx));
  tx.reset();

  std::vector<int> next(2, 0);
  const bool in_order = run(
      rt_,
      [](StopReceiver stop, Receiver<Item> rx, std::vector<int>& next) -> asio::awaitable<bool> {
        PrioritisedWait<Item> wait(std::move(stop), std::move(rx));
        for (;;) {
          auto event = co_await wait.next();
          if (std::holds_alternative<ChannelEnded>(event)) co_return true;
          // The wait is given no tick period and no stop is sent, so a record is the only other
          // event expected. std::get throws on anything else, which run passes on as a failure.
          const auto& item = std::get<Item>(event);
          if (item.seq != next[item.producer]++) co_return false;
        }
      }(std::move(stop), std::move(rx), next));
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, std::vector<int>(2, kPerProducer));
  join_promptly(rt_, bursts);
  join_promptly(rt_, singles);
}

// A burst longer than the room left waits for the receiver, which must be woken although the
// burst holds its wake-ups: else the sender parks on a full channel nobody drains.
TEST_F(RuntimeTest, ABurstLargerThanTheFreeRoomWaitsAndLosesNothing) {
  constexpr int kBurst = 50;
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_TRUE(tx.try_send(-1).has_value());  // part of the room already taken
  std::promise<std::vector<int>> received;
  auto consumer = spawn(
      rt_.executor(),
      [](Receiver<int> rx, std::promise<std::vector<int>>& received) -> asio::awaitable<void> {
        std::vector<int> got;
        while (auto v = co_await rx.receive()) got.push_back(*v);
        // Reached only when the channel has ended, that is after both the producer's sender and
        // the test's own are gone.
        received.set_value(std::move(got));
      }(std::move(rx), received));
  std::atomic<bool> burst_queued = false;
  auto producer =
      spawn(rt_.executor(), [](Sender<int> tx, std::atomic<bool>& queued) -> asio::awaitable<void> {
        tx.hold_wakeups();
        for (int i = 0; i < kBurst; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
        queued = true;  // before the release: the waits woke the consumer
        tx.release_wakeups();
      }(tx, burst_queued));
  EXPECT_TRUE(eventually([&] { return burst_queued.load(); }));
  join_promptly(rt_, producer);
  tx.reset();
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(kTimeout), std::future_status::ready);
  std::vector<int> expected{-1};
  for (int i = 0; i < kBurst; ++i) expected.push_back(i);
  EXPECT_EQ(got.get(), expected);
  join_promptly(rt_, consumer);
}

// The receiver goes while a burst is queued and another sender of it waits for room: the
// queued records go with it, the waiting one and every later one are handed back.
TEST_F(RuntimeTest, ReceiverGoneMidBurstHandsBackTheRest) {
  auto [tx, rx] = make_channel<int>(2);
  // The records are queued under a hold, so the receiver goes without having been told of them.
  // The parked sender takes a hold of its own in its task.
  tx.hold_wakeups();
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  std::promise<std::expected<void, int>> parked_result;
  auto parked = spawn(
      rt_.executor(),
      [](Sender<int> tx, std::promise<std::expected<void, int>>& result) -> asio::awaitable<void> {
        tx.hold_wakeups();
        result.set_value(co_await tx.send(3));
      }(tx, parked_result));
  ASSERT_TRUE(eventually([&] { return rx.parked_senders() == 1; }));
  { auto gone = std::move(rx); }
  // The parked send must be completed by the receiver's end, since nobody is left to make room for
  // it.
  join_promptly(rt_, parked);
  EXPECT_EQ(parked_result.get_future().get(), (std::expected<void, int>(std::unexpected(3))));
  EXPECT_EQ(run(rt_, tx.send(4)), (std::expected<void, int>(std::unexpected(4))));
  tx.release_wakeups();  // with no receiver left to wake
}

// A producer aborted mid-burst, its wake-ups still held: what it queued reaches the waiting
// receiver (the sender's end releases them), and a send aborted while it waited for room
// leaves nothing behind.
TEST_F(RuntimeTest, AbortMidBurstLosesNothingQueued) {
  auto [tx, rx] = make_channel<int>(3);
  std::promise<std::vector<int>> received;
  auto consumer = spawn(
      rt_.executor(),
      [](Receiver<int>& rx, std::promise<std::vector<int>>& received) -> asio::awaitable<void> {
        std::vector<int> got;
        // Takes exactly two records and then ends, leaving the receiver to the test. A channel
        // that ended too early would show up as -1.
        for (int i = 0; i < 2; ++i) got.push_back((co_await rx.receive()).value_or(-1));
        received.set_value(std::move(got));
      }(rx, received));
  std::this_thread::sleep_for(20ms);  // the consumer waits on its doorbell by now
  auto idle = spawn(rt_.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
    tx.hold_wakeups();
    EXPECT_TRUE((co_await tx.send(1)).has_value());
    EXPECT_TRUE((co_await tx.send(2)).has_value());
    co_await sleep_for(60s);  // held, not flushed
  }(tx));
  // A size of 2 means that neither record has been handed out: the producer sits in its sleep with
  // the wake-ups still held.
  ASSERT_TRUE(eventually([&] { return rx.size() == 2; }));
  idle.abort();
  join_promptly(rt_, idle);
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2}));
  // From here the test thread receives through rx itself, so the consumer that shares it must have
  // ended.
  join_promptly(rt_, consumer);

  auto blocked = spawn(rt_.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
    tx.hold_wakeups();
    // Runs until aborted. The channel is empty with three places, so 10, 11 and 12 are queued and
    // 13 parks.
    for (int i = 10;; ++i) (void)co_await tx.send(i);
  }(tx));
  ASSERT_TRUE(eventually([&] { return rx.parked_senders() == 1; }));
  blocked.abort();
  join_promptly(rt_, blocked);
  for (int expected : {10, 11, 12}) EXPECT_EQ(rx.try_receive(), expected);
  EXPECT_EQ(rx.try_receive(), std::nullopt);  // the aborted record never arrives
  EXPECT_TRUE(tx.try_send(4).has_value());    // and its place is free
  EXPECT_EQ(rx.try_receive(), 4);
}

// --- stop signal ---

TEST_F(RuntimeTest, StopSignalReportsEveryChangeToEachReceiver) {
  auto [stop_tx, first] = make_stop_signal();
  auto second = first;
  EXPECT_FALSE(first.value());
  EXPECT_FALSE(first.has_changed());

  stop_tx.send(false);  // a change even though the value stays
  EXPECT_TRUE(first.has_changed());
  // Returns the current value, still false, and clears this receiver's mark.
  EXPECT_FALSE(first.mark_seen());
  EXPECT_FALSE(first.has_changed());
  EXPECT_TRUE(second.has_changed());  // each copy keeps its own mark

  auto waiting =
      std::async(std::launch::async, [&, &first = first] { return run(rt_, first.changed()); });
  std::this_thread::sleep_for(20ms);
  stop_tx.send(true);
  ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  // Two changes have passed unseen by this copy. One call reports them together with the latest
  // value, and at once.
  EXPECT_TRUE(run(rt_, second.changed()));
}

TEST_F(RuntimeTest, GoneStopSenderReadsAsStopAndAlwaysAsAChange) {
  auto [stop_tx, stop] = make_stop_signal();
  auto waiting =
      std::async(std::launch::async, [&, &stop = stop] { return run(rt_, stop.changed()); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(stop_tx); }
  ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(stop.value());
  EXPECT_TRUE(stop.has_changed());  // still, after being marked seen
  // Returns immediately, so code that comes to wait after the sender has gone does not hang.
  EXPECT_TRUE(run(rt_, stop.changed()));
}

// --- prioritised wait ---

TEST_F(RuntimeTest, PendingStopWinsOverQueuedRecordsWhichWinOverADueTick) {
  auto [stop_tx, stop] = make_stop_signal();
  auto [tx, rx] = make_channel<int>(8);
  PrioritisedWait<int> wait(std::move(stop), std::move(rx), 100ms);  // first tick due at once
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  stop_tx.send(false);  // consumed by the wait: not a stop
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(1));
  stop_tx.send(true);
  // Stop overtakes record 2, which is already queued. It is reported once per change, so the next
  // calls go on to the record and then to the tick that has been due since the start.
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(StopRequested{}));
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(2));
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(Tick{}));
  tx.reset();
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(ChannelEnded{}));
}

TEST_F(RuntimeTest, PrioritisedWaitWakesForEachSource) {
  auto [stop_tx, stop] = make_stop_signal();
  auto [tx, rx] = make_channel<int>(8);
  // Taken before the clock is built, so that the second tick, due 30 ms after the first, cannot
  // appear to come early in the check below.
  const auto start = SteadyClock::now();
  PrioritisedWait<int> wait(std::move(stop), std::move(rx), 30ms);
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(Tick{}));
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(Tick{}));  // the clock rings the doorbell
  EXPECT_GE(SteadyClock::now() - start, 30ms);

  auto sending = std::async(std::launch::async, [&, &tx = tx] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.try_send(7).has_value());
  });
  EXPECT_EQ(run(rt_, wait.next()), Event<int>(7));
  sending.get();

  auto stopping = std::async(std::launch::async, [&, &stop_tx = stop_tx] {
    std::this_thread::sleep_for(5ms);
    stop_tx.send(true);
  });
  const auto event = run(rt_, wait.next());
  // A tick may fall due during the 5 ms before the stop is sent, so either event can come first.
  // If it was the tick, the stop is pending by the next call and must win.
  EXPECT_TRUE(event == Event<int>(StopRequested{}) || event == Event<int>(Tick{}));
  stopping.get();
  if (event == Event<int>(Tick{})) {
    EXPECT_EQ(run(rt_, wait.next()), Event<int>(StopRequested{}));
  }
}

TEST(IntervalClockTest, FirstTickAtOnceAndMissedTicksSkipped) {
  // Made-up time points instead of the real clock make the result independent of how fast the test
  // runs.
  const auto t0 = SteadyClock::time_point{} + 1h;
  IntervalClock clock(100ms, t0);
  EXPECT_TRUE(clock.take_tick(t0));
  EXPECT_FALSE(clock.take_tick(t0 + 99ms));
  EXPECT_TRUE(clock.take_tick(t0 + 100ms));
  EXPECT_EQ(clock.deadline(), t0 + 200ms);
  EXPECT_TRUE(clock.take_tick(t0 + 450ms));  // 200, 300 and 400 were missed: one tick
  // The schedule stays on the grid laid from the start: after a tick taken at 450 ms the next is
  // due at 500, not 550.
  EXPECT_EQ(clock.deadline(), t0 + 500ms);
  EXPECT_FALSE(clock.take_tick(t0 + 499ms));
}

TEST_F(RuntimeTest, UntilRungReturnsTheResultOrEmptyWhenInterrupted) {
  Doorbell bell;
  EXPECT_EQ(run(rt_, bell.until_rung([]() -> asio::awaitable<int> { co_return 5; }())), 5);

  auto ringing = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    bell.ring();
  });
  const auto start = SteadyClock::now();
  // The operation would take 60 s, so an early empty result shows that the ring cancelled it
  // rather than waited for it.
  const auto interrupted = run(rt_, bell.until_rung([]() -> asio::awaitable<int> {
    co_await sleep_for(60s);
    co_return 1;
  }()));
  EXPECT_EQ(interrupted, std::nullopt);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  ringing.get();

  bell.ring();  // pending: the operation is not even started
  bool started = false;
  EXPECT_EQ(run(rt_, bell.until_rung([](bool& started) -> asio::awaitable<int> {
              started = true;
              co_return 1;
            }(started))),
            std::nullopt);
  EXPECT_FALSE(started);
}

// --- tasks ---

TEST_F(RuntimeTest, AbortAndJoinEndTasksBlockedInEveryKindOfWait) {
  auto [tx, rx] = make_channel<int>(1);
  auto [stop_tx, stop] = make_stop_signal();
  AsyncMutex mutex;
  // Held throughout the loop so that the mutex case has to wait. The channel's sender and the stop
  // sender are likewise kept alive, or those waits would end by themselves.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  Doorbell bell;

  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
  };
  // These coroutine lambdas may capture because the closures live in this vector, which outlasts
  // each task started from it.
  const std::vector<Case> cases = {
      {"receive", [&]() -> asio::awaitable<void> { (void)co_await rx.receive(); }},
      {"sleep", []() -> asio::awaitable<void> { co_await sleep_for(60s); }},
      {"mutex", [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }},
      {"stop signal", [&]() -> asio::awaitable<void> { (void)co_await stop.changed(); }},
      {"doorbell deadline",
       [&]() -> asio::awaitable<void> { co_await bell.wait_until(SteadyClock::now() + 60s); }},
      {"until_rung",
       [&]() -> asio::awaitable<void> {
         (void)co_await bell.until_rung([]() -> asio::awaitable<int> {
           co_await sleep_for(60s);
           co_return 0;
         }());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> after_wait = false;
    auto task =
        spawn(rt_.executor(), [](const Case& c, std::atomic<bool>& after) -> asio::awaitable<void> {
          co_await c.wait();
          after = true;
        }(c, after_wait));
    // Lets the task reach its wait, so that the abort hits the wait itself and not a task that has
    // yet to start.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.finished());
    task.abort();
    join_promptly(rt_, task);
    EXPECT_FALSE(after_wait);
  }
  // The aborted mutex waiter left the queue: the lock passes on normally.
  held->release();
  // Had the aborted waiter stayed in the queue, the release would have passed the lock to it and
  // this would fail.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(RuntimeTest, DroppingTheHandleLeavesTheTaskRunning) {
  auto [tx, rx] = make_channel<int>(1);
  {
    auto handle = spawn(rt_.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(30ms);
      (void)co_await tx.send(42);
    }(tx));
  }
  // Now only the task's own sender keeps the channel open. If dropping the handle had ended the
  // task, the receive would return nullopt instead of 42.
  tx.reset();
  EXPECT_EQ(run(rt_, rx.receive()), 42);
}

TEST_F(RuntimeTest, AnExceptionEndsItsTaskWithAnErrorLine) {
  log::ScopedCapture capture;
  auto task = spawn(
      rt_.executor(),
      []() -> asio::awaitable<void> {
        // Suspends first, so the exception is thrown after a resumption and not during the initial
        // run of the coroutine.
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
      }(),
      "exploding");
  // The join returns normally: the task's exception goes to the log and is not rethrown to whoever
  // joins.
  join_promptly(rt_, task);
  EXPECT_TRUE(capture.contains("Task exploding failed: boom"));
  // The runtime still works.
  EXPECT_EQ(run(rt_, []() -> asio::awaitable<int> { co_return 1; }()), 1);
}

TEST_F(RuntimeTest, JoinOfAFinishedOrEmptyHandleReturnsAtOnce) {
  TaskHandle none;
  EXPECT_TRUE(none.finished());
  none.abort();
  run(rt_, none.join());
  auto done = spawn(rt_.executor(), []() -> asio::awaitable<void> { co_return; }());
  join_promptly(rt_, done);
  run(rt_, done.join());
}

// --- async mutex ---

TEST_F(RuntimeTest, AsyncMutexServesWaitersInOrderAndSkipsCancelledOnes) {
  AsyncMutex mutex;
  // Taken before the waiters start, so that even the first of them has to queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::mutex m;
  std::vector<int> order;
  std::vector<TaskHandle> waiters;
  // One strand for all: each waiter runs up to its queueing before the next one starts.
  const auto strand = rt_.make_strand();
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(spawn(strand,
                            [](AsyncMutex& mutex, int i, std::mutex& m,
                               std::vector<int>& order) -> asio::awaitable<void> {
                              auto guard = co_await mutex.lock();
                              {
                                std::lock_guard lock(m);
                                order.push_back(i);
                              }
                              co_await sleep_for(2ms);  // held across a suspension
                            }(mutex, i, m, order)));
  }
  // The strand runs its work in order, so this empty job runs only after each of the four has had
  // its first run and queued on the mutex.
  asio::post(strand, asio::use_future).get();  // all four are queued
  waiters[1].abort();
  // Joined while the mutex is still held: a cancelled waiter must end without getting the lock
  // first.
  join_promptly(rt_, waiters[1]);
  held->release();
  // Waiter 1 is joined a second time here, which a finished task allows.
  for (auto& w : waiters) join_promptly(rt_, w);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(RuntimeTest, GuardedValueOperations) {
  Guarded<std::string> field("a");
  EXPECT_EQ(run(rt_, field.load()), "a");
  run(rt_, field.store("b"));
  EXPECT_EQ(run(rt_, field.exchange("c")), "b");
  run(rt_, [](Guarded<std::string>& field) -> asio::awaitable<void> {
    // The access object keeps the lock until the coroutine ends, so the change in place cannot
    // interleave with another load or store.
    auto access = co_await field.lock();
    access->append("d");
  }(field));
  // The exchange returned the old "b" and left "c"; the append made it "cd".
  EXPECT_EQ(run(rt_, field.load()), "cd");
}

}  // namespace
}  // namespace ladderline::runtime
