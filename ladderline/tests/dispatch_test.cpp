/*
 * Sends relay messages through the dispatch functions and checks which records come out of the six
 * feed channels, in what order, and what the dispatch answers: true when the connection goes on,
 * false when it must end. The fixture holds a runtime and a set of feeds; a test runs the dispatch
 * coroutine on the runtime and empties the receivers from its own thread. A dispatch that is meant
 * to wait runs on a second thread, so that the test thread can make room or drop the receiver.
 * Loops over cases drain the shared feeds or build new ones, so that no record reaches the next
 * case.
 */
#include "ladderline/ws_client.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

namespace ladderline::ws_client {
namespace {

using namespace std::chrono_literals;
using book::DepthUpdate;
using book::Operation;
using book::Side;
using l2_types::L2Message;
using l2_types::SnapshotEntry;

// Bounds a wait that has gone wrong; a passing wait ends as soon as its condition holds.
constexpr auto kTimeout = 10s;

// Whether `condition` holds within kTimeout, looked at every millisecond.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock keeps the deadline right even if the system time is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // The condition is looked at before the deadline, so one that holds already costs no sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Everything the six receivers hold, taken out without waiting.
struct Received {
  // The default initializers let a case name just the channel it fills and leave the others empty.
  std::vector<DepthUpdate> depth = {};
  std::vector<ibkr::TradeUpdate> trade = {};
  std::vector<RtVolume> rt_volume = {};
  std::vector<CompanyInfoRecord> company_info = {};
  std::vector<DepthStatus> depth_status = {};
  std::vector<luld::LuldUpdate> luld = {};

  // Compares all six lists, so an expected value that names one channel also demands that the
  // other five stayed empty.
  friend bool operator==(const Received&, const Received&) = default;
};

// Takes records until the channel has none ready, oldest first. It does not wait, so the dispatch
// must have finished before the result can count as complete.
template <typename T>
std::vector<T> drain(runtime::Receiver<T>& receiver) {
  std::vector<T> out;
  while (auto record = receiver.try_receive()) out.push_back(std::move(*record));
  return out;
}

// Side and operation are the two fields the dispatch translates; the rest are fixed values that
// the expected records repeat.
l2_types::DepthMessage depth_message(std::string side, std::int32_t operation) {
  return {.symbol = "ABC",
          .position = 3,
          .operation = operation,
          .side = std::move(side),
          .price = 10.5,
          .size = 200,
          .exchange = "ARCA"};
}

class DispatchTest : public ::testing::Test {
 protected:
  // Runs a coroutine to its end on the runtime and hands its result to the test thread. It blocks
  // the caller, so it is for test threads and not for code that itself runs on the runtime.
  template <typename T>
  T run(asio::awaitable<T> body) {
    auto future =
        asio::co_spawn(asio::make_strand(rt_.executor()), std::move(body), asio::use_future);
    if (future.wait_for(kTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::terminate();  // the coroutine still references the fixture
    }
    // Rethrows here an exception that left the coroutine, so it fails the test that caused it.
    return future.get();
  }

  // Takes the message by value, so a table's constant message is copied and the dispatch can
  // consume the copy.
  bool dispatch(L2Message message) {
    return run(dispatch_l2_message(std::move(message), feeds_.senders));
  }

  Received drain_all() {
    auto& r = feeds_.receivers;
    // Filled by position, so the order here must follow the members of Received.
    return {drain(r.depth),        drain(r.trade),        drain(r.rt_volume),
            drain(r.company_info), drain(r.depth_status), drain(r.luld)};
  }

  // Declared before the feeds and therefore destroyed after them, as members go in reverse order.
  runtime::Runtime rt_{2};
  Feeds feeds_ = make_feeds();
};

TEST_F(DispatchTest, EachKindBecomesItsRecordOnItsChannel) {
  struct Case {
    const char* name;
    L2Message message;
    Received expected;
  };
  // No expected record names the symbol, and the limit record has no place for the indicator. A
  // snapshot without rows puts nothing on any channel and still lets the connection go on.
  const std::vector<Case> cases = {
      {"depth",
       depth_message("bid", 1),
       {.depth = {{.position = 3,
                   .side = Side::Bid,
                   .operation = Operation::Update,
                   .price = 10.5,
                   .size = 200,
                   .exchange = "ARCA"}}}},
      {"trade",
       l2_types::TradeMessage{
           .symbol = "ABC", .time = "09:30:01.5", .price = 10.25, .size = 50, .exchange = "NSDQ"},
       {.trade = {{.time = "09:30:01.5", .price = 10.25, .size = 50, .exchange = "NSDQ"}}}},
      {"rt_volume",
       l2_types::RtVolumeMessage{.symbol = "ABC", .total_volume = 1000.0, .vwap = 12.5},
       {.rt_volume = {{.total_volume = 1000.0, .vwap = 12.5}}}},
      {"contract_info",
       l2_types::ContractInfoMessage{
           .symbol = "ABC", .long_name = "Abc Corp", .industry = "Tech", .category = "Software"},
       {.company_info = {CompanyInfo{
            .long_name = "Abc Corp", .industry = "Tech", .category = "Software"}}}},
      {"depth_status",
       l2_types::DepthStatusMessage{.symbol = "ABC", .message = "feed delayed"},
       {.depth_status = {"feed delayed"}}},
      {"luld with indicator",
       l2_types::LuldMessage{
           .symbol = "ABC", .limit_up = 11.0, .limit_down = 9.0, .indicator = "A"},
       {.luld = {{.limit_up = 11.0, .limit_down = 9.0}}}},
      {"empty snapshot", l2_types::SnapshotMessage{.symbol = "ABC", .bids = {}, .asks = {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(dispatch(c.message));
    // Draining here also clears the channels for the next case, since all cases share one set of
    // feeds.
    EXPECT_EQ(drain_all(), c.expected);
  }
}

// Runs the 6 side texts against the 8 operation codes, 48 dispatches. Just the exact text "bid"
// gives Bid: a capital letter or a trailing space makes it Ask.
TEST_F(DispatchTest, DepthSideAndOperationMapping) {
  const std::vector<std::pair<std::string, Side>> sides = {{"bid", Side::Bid}, {"ask", Side::Ask},
                                                           {"Bid", Side::Ask}, {"BID", Side::Ask},
                                                           {"", Side::Ask},    {"bid ", Side::Ask}};
  // Code 0 inserts and code 2 deletes; any other number here, negative and extreme ones included,
  // becomes an Update and is not refused.
  const std::vector<std::pair<std::int32_t, Operation>> operations = {
      {0, Operation::Insert},         {1, Operation::Update},        {2, Operation::Delete},
      {3, Operation::Update},         {7, Operation::Update},        {-1, Operation::Update},
      {INT32_MIN, Operation::Update}, {INT32_MAX, Operation::Update}};
  for (const auto& [text, side] : sides) {
    for (const auto& [code, operation] : operations) {
      SCOPED_TRACE("side \"" + text + "\", operation " + std::to_string(code));
      EXPECT_TRUE(dispatch(depth_message(text, code)));
      // Emptied on each pass, so a size of 1 means that this message made exactly one record.
      const auto got = drain(feeds_.receivers.depth);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].side, side);
      EXPECT_EQ(got[0].operation, operation);
    }
  }
}

// The side comes from the row and not from the list that holds it: the row at position 1 among the
// bids says "ask" and must come out as Ask.
TEST_F(DispatchTest, SnapshotInsertsBidsThenAsksWithEachEntrysOwnSide) {
  auto entry = [](std::int32_t position, std::string side, double price, std::string exchange) {
    // Size follows from position (position 2 has size 200), so a record that mixed up two rows
    // would not compare equal.
    return SnapshotEntry{.position = position,
                         .side = std::move(side),
                         .price = price,
                         .size = position * 100,
                         .exchange = std::move(exchange)};
  };
  auto update = [](std::int32_t position, Side side, double price, std::string exchange) {
    return DepthUpdate{.position = position,
                       .side = side,
                       .operation = Operation::Insert,
                       .price = price,
                       .size = position * 100,
                       .exchange = std::move(exchange)};
  };
  l2_types::SnapshotMessage snapshot{
      .symbol = "ABC",
      .bids = {entry(0, "bid", 10.0, "ARCA"), entry(1, "ask", 9.9, ""),
               entry(2, "bid", 9.8, "EDGX")},
      .asks = {entry(0, "ask", 10.1, "NSDQ"), entry(1, "bid", 10.2, "BATS")},
  };
  EXPECT_TRUE(dispatch(snapshot));
  // The lists compare in order: positions 0, 1, 2 from the bids, then 0, 1 from the asks.
  EXPECT_EQ(
      drain_all(),
      (Received{.depth = {update(0, Side::Bid, 10.0, "ARCA"), update(1, Side::Ask, 9.9, ""),
                          update(2, Side::Bid, 9.8, "EDGX"), update(0, Side::Ask, 10.1, "NSDQ"),
                          update(1, Side::Bid, 10.2, "BATS")}}));
}

// Each trade carries how many depth records went before it on these feeds, snapshot rows
// included and other kinds not, and when it was received by the system clock.
TEST_F(DispatchTest, TradesAreStampedWithTheDepthRecordsBeforeThemAndTheirArrival) {
  const auto trade = [](double price) {
    return l2_types::TradeMessage{
        .symbol = "ABC", .time = "t", .price = price, .size = 1, .exchange = ""};
  };
  const auto snapshot_entry = [](std::string side) {
    return SnapshotEntry{
        .position = 0, .side = std::move(side), .price = 1.0, .size = 1, .exchange = ""};
  };
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Both bounds use whole milliseconds as the stamp does, so a trade handled within the same
  // millisecond equals a bound; the checks below therefore include equality.
  const std::int64_t before = now_ms();
  EXPECT_TRUE(dispatch(trade(1.0)));
  EXPECT_TRUE(dispatch(depth_message("bid", 0)));
  EXPECT_TRUE(dispatch(depth_message("ask", 1)));
  EXPECT_TRUE(dispatch(trade(2.0)));
  EXPECT_TRUE(
      dispatch(l2_types::RtVolumeMessage{.symbol = "ABC", .total_volume = 1.0, .vwap = 1.0}));
  // Three rows, two bids and one ask, raise the depth count from 2 to 5.
  EXPECT_TRUE(
      dispatch(l2_types::SnapshotMessage{.symbol = "ABC",
                                         .bids = {snapshot_entry("bid"), snapshot_entry("bid")},
                                         .asks = {snapshot_entry("ask")}}));
  EXPECT_TRUE(dispatch(trade(3.0)));
  EXPECT_TRUE(dispatch(trade(4.0)));
  const std::int64_t after = now_ms();

  const auto trades = drain(feeds_.receivers.trade);
  ASSERT_EQ(trades.size(), 4u);
  // Nothing precedes the first trade. Two depth messages precede the second. The volume message
  // adds none and the snapshot adds 3, so the third has 5; a trade does not count itself, so the
  // fourth has 5 as well.
  const std::uint64_t expected[] = {0, 2, 5, 5};
  for (std::size_t i = 0; i < trades.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trades[i].price, double(i + 1));
    EXPECT_EQ(trades[i].depth_before, expected[i]);
    EXPECT_GE(trades[i].received_ms, before);
    EXPECT_LE(trades[i].received_ms, after);
  }
  EXPECT_EQ(feeds_.senders.depth_sent, 5u);
}

TEST_F(DispatchTest, GoneReceiverEndsTheConnectionOnlyForDepthTradeAndVolume) {
  struct Case {
    const char* name;
    std::function<void(FeedReceivers&)> drop;
    L2Message message;
    bool go_on;
  };
  // Moves the chosen receiver into a local that dies at once, which closes that channel from the
  // receiving side and leaves the other five open.
  auto dropping = [](auto member) {
    return [member](FeedReceivers& r) { auto gone = std::move(r.*member); };
  };
  // One row is enough to make the replay meet the missing receiver. Unlike a single depth message
  // on the same closed channel, the snapshot lets the connection go on.
  const l2_types::SnapshotMessage snapshot{
      .symbol = "ABC",
      .bids = {{.position = 0, .side = "bid", .price = 1.0, .size = 1, .exchange = ""}},
      .asks = {}};
  const std::vector<Case> cases = {
      {"depth", dropping(&FeedReceivers::depth), depth_message("bid", 0), false},
      {"trade", dropping(&FeedReceivers::trade), l2_types::TradeMessage{}, false},
      {"rt_volume", dropping(&FeedReceivers::rt_volume), l2_types::RtVolumeMessage{}, false},
      {"contract_info", dropping(&FeedReceivers::company_info), l2_types::ContractInfoMessage{},
       true},
      {"snapshot", dropping(&FeedReceivers::depth), snapshot, true},
      {"depth_status", dropping(&FeedReceivers::depth_status), l2_types::DepthStatusMessage{},
       true},
      {"luld", dropping(&FeedReceivers::luld), l2_types::LuldMessage{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case destroyed a receiver, so each case needs a whole set of feeds.
    feeds_ = make_feeds();
    c.drop(feeds_.receivers);
    EXPECT_EQ(dispatch(c.message), c.go_on);
  }
}

// The depth task goes away in the middle of a snapshot larger than the channel: the replay
// stops instead of waiting for ever, and the dispatch answers that the connection goes on.
TEST_F(DispatchTest, SnapshotReplayStopsWhenTheDepthReceiverGoes) {
  l2_types::SnapshotMessage snapshot{};
  // Ten rows more than fit: with a capacity of 1000 that is 1010 rows, so the replay must stop and
  // wait.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kDepthCapacity) + 10; ++i) {
    snapshot.bids.push_back(
        {.position = i, .side = "bid", .price = 1.0, .size = 1, .exchange = ""});
  }
  // The future is declared after the snapshot, and its destructor waits for the thread. Even when
  // an assertion leaves early, the snapshot outlives the dispatch that refers to it.
  auto result = std::async(std::launch::async, [&] { return dispatch(snapshot); });
  ASSERT_TRUE(eventually([&] { return feeds_.receivers.depth.size() == kDepthCapacity; }));
  // Shows that the replay began with the first row. At most 1001 of the 1010 rows have been
  // accepted by now, so there is still something to send when the receiver goes.
  EXPECT_EQ(feeds_.receivers.depth.try_receive()->position, 0);
  { auto gone = std::move(feeds_.receivers.depth); }
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Back-pressure: with the depth channel full, the next depth message waits until the depth task
// takes a record out, and then arrives behind the others; nothing is dropped.
TEST_F(DispatchTest, FullChannelMakesDispatchWaitForRoom) {
  for (std::size_t i = 0; i < kDepthCapacity; ++i) {
    ASSERT_TRUE(feeds_.senders.depth
                    .try_send(DepthUpdate{.position = static_cast<std::int32_t>(i), .exchange = ""})
                    .has_value());
  }
  std::atomic<bool> done = false;
  auto dispatching = std::async(std::launch::async, [&] {
    auto message = depth_message("bid", 0);
    // Lies outside the positions 0 to 999 used for filling, so the late record can be told from
    // the others.
    message.position = 4242;
    const bool go_on = dispatch(std::move(message));
    done = true;
    return go_on;
  });
  // A parked sender proves that the dispatch has reached its wait; without this step the check of
  // done could pass merely because the thread had not started.
  ASSERT_TRUE(eventually([&] { return feeds_.receivers.depth.parked_senders() == 1; }));
  EXPECT_FALSE(done);

  EXPECT_EQ(feeds_.receivers.depth.try_receive()->position, 0);
  ASSERT_EQ(dispatching.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(dispatching.get());
  const auto rest = drain(feeds_.receivers.depth);
  ASSERT_EQ(rest.size(), kDepthCapacity);
  // Position 0 was taken out above, so index i holds position i + 1; the last index holds the late
  // record and is checked separately.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i)
    ASSERT_EQ(rest[i].position, static_cast<std::int32_t>(i + 1));
  EXPECT_EQ(rest.back().position, 4242);
}

// The coroutine-free path handles a depth message whose record fits, exactly as the dispatch
// would; in every other case it must leave the message whole for `dispatch_l2_message`, which
// then waits for room or ends the connection. A half-moved exchange would reach the book.
TEST_F(DispatchTest, AtOnceOnlyForADepthRecordThatFitsAndOtherwiseTheMessageIsUntouched) {
  struct Case {
    const char* name;
    L2Message message;
    std::function<void(Feeds&)> prepare;
    bool handled;
  };
  const auto nothing = [](Feeds&) {};
  // Fills the channel directly and not through a dispatch, so these records do not raise
  // depth_sent.
  const auto fill_depth = [](Feeds& f) {
    while (f.senders.depth.try_send(DepthUpdate{.position = -1, .exchange = "FULL"})) {
    }
  };
  const auto drop_depth = [](Feeds& f) { auto gone = std::move(f.receivers.depth); };
  const std::vector<Case> cases = {
      {"depth with room", depth_message("ask", 2), nothing, true},
      {"depth, channel full", depth_message("ask", 2), fill_depth, false},
      {"depth, receiver gone", depth_message("ask", 2), drop_depth, false},
      {"trade",
       l2_types::TradeMessage{
           .symbol = "ABC", .time = "09:30:01.5", .price = 10.25, .size = 50, .exchange = "NSDQ"},
       nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feeds_ = make_feeds();
    c.prepare(feeds_);
    // The call may move from its argument, so it gets a copy and the table keeps the original for
    // the comparison.
    L2Message message = c.message;
    EXPECT_EQ(try_dispatch_at_once(message, feeds_.senders), c.handled);
    EXPECT_EQ(feeds_.senders.depth_sent, c.handled ? 1u : 0u);
    if (!c.handled) {
      EXPECT_EQ(message, c.message);
      continue;
    }
    // A second set of feeds takes the same message through the coroutine, which makes that path
    // the measure for the quick one.
    Feeds by_dispatch = make_feeds();
    EXPECT_TRUE(run(dispatch_l2_message(L2Message(c.message), by_dispatch.senders)));
    EXPECT_EQ(drain(feeds_.receivers.depth), drain(by_dispatch.receivers.depth));
  }
}

// The transport holds its consumers' wake-ups while it dispatches what one read brought. A
// dispatch that must wait for room on one channel (here the tape's) first wakes the others: a
// depth record queued before it reaches the sleeping depth task while the dispatch waits.
TEST_F(DispatchTest, AWaitForRoomWakesTheOtherConsumersFirst) {
  std::promise<DepthUpdate> depth_seen;
  // The coroutine's lambda is a temporary that is gone after this statement, so the receiver and
  // the promise go in as parameters and not as captures.
  auto depth_task = runtime::spawn(rt_.executor(),
                                   [](runtime::Receiver<DepthUpdate>& rx,
                                      std::promise<DepthUpdate>& seen) -> asio::awaitable<void> {
                                     if (auto record = co_await rx.receive())
                                       seen.set_value(std::move(*record));
                                   }(feeds_.receivers.depth, depth_seen));
  std::this_thread::sleep_for(20ms);  // the depth task sleeps on its doorbell by now
  while (feeds_.senders.trade.try_send(ibkr::TradeUpdate{.time = "09:30:00", .exchange = ""})) {
  }

  auto dispatching = std::async(std::launch::async, [&] {
    return run([](Feeds& feeds) -> asio::awaitable<bool> {
      // Stays in force across the wait below. If the waiting dispatch did not release the held
      // wake-up, the depth task would sleep on and the wait for its record would time out.
      const HeldWakeups held(feeds.senders);
      L2Message depth = depth_message("bid", 1);
      EXPECT_TRUE(try_dispatch_at_once(depth, feeds.senders));
      co_return co_await dispatch_l2_message(
          l2_types::TradeMessage{
              .symbol = "ABC", .time = "09:30:01", .price = 10.25, .size = 5, .exchange = "NSDQ"},
          feeds.senders);
    }(feeds_));
  });
  auto seen = depth_seen.get_future();
  ASSERT_EQ(seen.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(seen.get().exchange, "ARCA");
  // The depth task may take its record before the dispatch has parked: the dispatch waits on.
  ASSERT_TRUE(eventually([&] { return feeds_.receivers.trade.parked_senders() == 1; }));
  // Asks for the state without waiting: the trade still has no room, so the dispatch must not have
  // returned.
  EXPECT_EQ(dispatching.wait_for(0s), std::future_status::timeout);

  (void)feeds_.receivers.trade.try_receive();
  ASSERT_EQ(dispatching.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(dispatching.get());
  EXPECT_EQ(drain(feeds_.receivers.trade).back().time, "09:30:01");
  // The task refers to the local promise and to the fixture's receiver, so it must end before they
  // do.
  EXPECT_TRUE(eventually([&] { return depth_task.finished(); }));
}

TEST(FeedsTest, ChannelCapacities) {
  auto feeds = make_feeds();
  auto capacity = [](auto& sender, auto record) {
    // Counts accepted records. The receivers stay alive inside feeds, so the first refusal means a
    // full channel and not a closed one.
    std::size_t n = 0;
    while (sender.try_send(record).has_value()) ++n;
    return n;
  };
  // Written as plain numbers, so a change to a channel's capacity has to be made here as well.
  EXPECT_EQ(capacity(feeds.senders.depth, DepthUpdate{}), 1000u);
  EXPECT_EQ(capacity(feeds.senders.trade, ibkr::TradeUpdate{}), 1000u);
  EXPECT_EQ(capacity(feeds.senders.rt_volume, RtVolume{}), 200u);
  EXPECT_EQ(capacity(feeds.senders.company_info, CompanyInfoRecord{}), 4u);
  EXPECT_EQ(capacity(feeds.senders.depth_status, DepthStatus{}), 16u);
  EXPECT_EQ(capacity(feeds.senders.luld, luld::LuldUpdate{}), 50u);
}

}  // namespace
}  // namespace ladderline::ws_client
