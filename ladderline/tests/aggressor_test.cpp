/*
 * Checks how a trade price is classed as a buy or a sell against the best bid and ask, and how a
 * ring of past best prices, numbered by a rising count, answers lookups. The plain tests call
 * classify() and InsideHistory directly on one thread. The fixture tests run wait_for() as a
 * coroutine while the test blocks on a future, and in two of them a second thread records into or
 * closes the shared history. A count is Found while its slot holds it, Lost once overwritten or
 * ruled out by close(), and Pending while it may still come.
 */
#include "ladderline/aggressor.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace ladderline::aggressor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Status = InsideHistory::Status;
using Lookup = InsideHistory::Lookup;

// Longer than the longest bound passed to wait() (8 s), so a wait that merely runs to its deadline
// is reported by its status and does not end the process.
constexpr auto kTimeout = 10s;

TEST(Classify, AgainstTheInsideMarket) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double price;
    Inside inside;
    Aggressor expected;
  };
  const Inside book{10.00, 10.02};
  // A price at or above the ask points to a buy, at or below the bid to a sell; when both hold, or
  // neither, the answer is Unknown. In the crossed book {10.02, 10.00}, 10.01 meets both tests,
  // while 10.03 meets just the ask's.
  const std::vector<Case> cases = {
      {"at the ask", 10.02, book, Aggressor::Buy},
      {"through the ask", 10.05, book, Aggressor::Buy},
      {"at the bid", 10.00, book, Aggressor::Sell},
      {"through the bid", 9.90, book, Aggressor::Sell},
      {"inside the spread", 10.01, book, Aggressor::Unknown},
      {"locked book, at the lock", 10.00, {10.00, 10.00}, Aggressor::Unknown},
      {"locked book, above", 10.01, {10.00, 10.00}, Aggressor::Buy},
      {"crossed book, between the two", 10.01, {10.02, 10.00}, Aggressor::Unknown},
      {"crossed book, above both", 10.03, {10.02, 10.00}, Aggressor::Buy},
      {"crossed book, below both", 9.99, {10.02, 10.00}, Aggressor::Sell},
      {"no book", 10.01, {}, Aggressor::Unknown},
      {"bid only, at it", 10.00, {10.00, std::nullopt}, Aggressor::Sell},
      {"bid only, above it", 10.50, {10.00, std::nullopt}, Aggressor::Unknown},
      {"ask only, at it", 10.02, {std::nullopt, 10.02}, Aggressor::Buy},
      {"ask only, below it", 9.50, {std::nullopt, 10.02}, Aggressor::Unknown},
      {"price not a number", kNaN, book, Aggressor::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.price, c.inside), c.expected);
  }
}

TEST(Classify, Names) {
  EXPECT_EQ(aggressor_name(Aggressor::Buy), "buy");
  EXPECT_EQ(aggressor_name(Aggressor::Sell), "sell");
  EXPECT_EQ(aggressor_name(Aggressor::Unknown), "unknown");
}

TEST(InsideHistory, FindsEachRecordedInsideUntilItFallsOutOfTheRing) {
  InsideHistory history(4);
  EXPECT_EQ(history.find(0), (Lookup{Status::Found, {}})) << "the book as the connection began";
  EXPECT_EQ(history.find(1).status, Status::Pending);
  for (std::uint64_t n = 1; n <= 5; ++n) history.record(n, Inside{double(n), std::nullopt});
  EXPECT_EQ(history.find(0).status, Status::Lost) << "slot 0 was reused by count 4";
  EXPECT_EQ(history.find(1).status, Status::Lost);
  // Four slots hold the last four counts: 4 took the slot of 0 and 5 that of 1, which leaves 2 to
  // 5.
  for (std::uint64_t n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(history.find(n), (Lookup{Status::Found, Inside{double(n), std::nullopt}}));
  }
  EXPECT_EQ(history.find(6).status, Status::Pending);
  history.record(5, Inside{99.0, 99.0});  // not after the last: ignored
  EXPECT_EQ(history.find(5).inside, (Inside{5.0, std::nullopt}));
  history.close();
  EXPECT_EQ(history.find(6).status, Status::Lost) << "closed: never to come";
  EXPECT_EQ(history.find(5).status, Status::Found) << "what was recorded stays readable";
}

class InsideHistoryWait : public ::testing::Test {
 protected:
  Lookup wait(std::uint64_t count, std::chrono::milliseconds bound) {
    const auto deadline = runtime::SteadyClock::now() + bound;
    // Captures nothing: the arguments are kept in the coroutine frame, and the history is held by
    // reference, so it must outlive the coroutine.
    auto body = [](InsideHistory& history, std::uint64_t count,
                   runtime::SteadyClock::time_point deadline) -> asio::awaitable<Lookup> {
      runtime::Doorbell bell;
      co_return co_await history.wait_for(count, deadline, bell);
    };
    auto future = asio::co_spawn(asio::make_strand(rt_.executor()), body(history_, count, deadline),
                                 asio::use_future);
    if (future.wait_for(kTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::terminate();  // the coroutine still references the fixture
    }
    return future.get();
  }

  // Members are destroyed in reverse order, the history before the runtime, so no coroutine may
  // still be using it when a test ends; wait() sees to that by blocking for the result.
  runtime::Runtime rt_{2};
  InsideHistory history_{16};
};

TEST_F(InsideHistoryWait, ARecordFromAnotherThreadWakesTheWaiterBeforeTheBound) {
  std::thread depth([this] {
    std::this_thread::sleep_for(20ms);
    // Count 1 does not answer a wait for count 2, so the waiter must go on to the second record.
    history_.record(1, Inside{1.0, 2.0});
    history_.record(2, Inside{1.5, 2.0});
  });
  const auto started = std::chrono::steady_clock::now();
  const Lookup got = wait(2, 8s);
  depth.join();
  EXPECT_EQ(got, (Lookup{Status::Found, Inside{1.5, 2.0}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "woken, not timed out";
}

TEST_F(InsideHistoryWait, CloseWakesTheWaiterWithLost) {
  std::thread depth([this] {
    std::this_thread::sleep_for(20ms);
    history_.record(1, Inside{1.0, 2.0});  // not the one it waits for: it waits on
    std::this_thread::sleep_for(20ms);
    history_.close();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait(3, 8s).status, Status::Lost);
  depth.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(InsideHistoryWait, TheBoundEndsAWaitThatNothingAnswers) {
  // Pending at the deadline says that the count has not come yet but still may, unlike Lost after
  // a close.
  EXPECT_EQ(wait(1, 30ms).status, Status::Pending);
  // The waiter it left is gone: a later record rings no stale doorbell and is found at once.
  history_.record(1, Inside{1.0, 2.0});
  EXPECT_EQ(wait(1, 30ms), (Lookup{Status::Found, Inside{1.0, 2.0}}));
}

TEST_F(InsideHistoryWait, ATradeThatLagsPastTheRingIsLostAtOnce) {
  // With 16 slots, 40 records leave counts 25 to 40 readable, so 3 is gone and 40 is present.
  for (std::uint64_t n = 1; n <= 40; ++n) history_.record(n, Inside{double(n), double(n) + 1});
  EXPECT_EQ(wait(3, 8s).status, Status::Lost);
  EXPECT_EQ(wait(40, 8s), (Lookup{Status::Found, Inside{40.0, 41.0}}));
}

}  // namespace
}  // namespace ladderline::aggressor
