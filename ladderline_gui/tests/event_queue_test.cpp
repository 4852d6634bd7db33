/*
 * Drives an EventQueue set up by page_event_pacing() through push and take, and compares the
 * batches that come out with exact lists. A push that finds the queue idle returns true, which
 * tells its caller to start a delivery; pushes after it return false and join the next batch. The
 * delivery ends when a take comes back empty, and that take also reports how many trades the burst
 * dropped. What waits between takes is thinned: trades to the newest kTapeRows, state events to
 * their latest, while connection statuses all survive.
 */
#include "shell/event_queue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "page_memory.hpp"

namespace ladderline::gui {
namespace {

using Event = EventQueue::Event;

// Writes the number as decimal text, so event(kTradeUpdateEvent, 3) equals what
// push(kTradeUpdateEvent, "3") queued.
Event event(std::string_view name, int n) {
  return {std::string(name), std::to_string(n)};
}

// Pushes in list order and ignores the idle or busy answer, because the test plays the delivering
// side itself by calling take.
std::vector<Event> push_all(EventQueue& queue, const std::vector<Event>& events) {
  for (const Event& e : events) (void)queue.push(e.name, e.payload);
  return events;
}

TEST(EventQueue, AnIdlePageGetsEachEventAtOnceAndABusyOneGetsThemInOneBatch) {
  EventQueue queue(page_event_pacing());
  EXPECT_TRUE(queue.push(kTradeUpdateEvent, "1")) << "idle: the caller starts a delivery";
  EXPECT_FALSE(queue.push(kConnectionStatusEvent, "2")) << "a delivery is already under way";
  EXPECT_FALSE(queue.push(kTradeUpdateEvent, "3"));

  EventQueue::Batch batch = queue.take();
  EXPECT_EQ(batch.events,
            (std::vector<Event>{event(kTradeUpdateEvent, 1), event(kConnectionStatusEvent, 2),
                                event(kTradeUpdateEvent, 3)}));
  // The take above returned events, so the delivery is still open; this event waits for the next
  // take and must not start a second delivery.
  EXPECT_FALSE(queue.push(kTradeUpdateEvent, "4")) << "still busy until a take finds nothing";
  EXPECT_EQ(queue.take().events, std::vector<Event>{event(kTradeUpdateEvent, 4)});

  batch = queue.take();
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.dropped_trades, 0u);
  EXPECT_TRUE(queue.push(kTradeUpdateEvent, "5")) << "idle again";
}

TEST(EventQueue, AFloodOfTradesKeepsTheNewestTapeInOrderAndCountsTheRest) {
  EventQueue queue(page_event_pacing());
  (void)queue.push(kConnectionStatusEvent, "0");
  // Has to exceed kTapeRows by at least 500, so that trades 1 to 500 are all dropped and the LULD
  // status pushed after them lands at index 1, ahead of the surviving trades.
  const int kTrades = 1'000;
  for (int i = 1; i <= kTrades; ++i) {
    (void)queue.push(kTradeUpdateEvent, std::to_string(i));
    if (i == 500) (void)queue.push(kLuldConnectionStatusEvent, "luld");
  }

  const EventQueue::Batch batch = queue.take();
  ASSERT_EQ(batch.events.size(), kTapeRows + 2);
  EXPECT_EQ(batch.events.front(), event(kConnectionStatusEvent, 0)) << "never dropped";
  EXPECT_EQ(batch.events[1], (Event{std::string(kLuldConnectionStatusEvent), "luld"}))
      << "never dropped";
  for (std::size_t i = 0; i < kTapeRows; ++i) {
    // The survivors run from trade kTrades - kTapeRows + 1 up to kTrades; with a kTapeRows of 200
    // that would be 801 to 1000.
    EXPECT_EQ(batch.events[2 + i], event(kTradeUpdateEvent, kTrades - int(kTapeRows) + 1 + int(i)));
  }
  EXPECT_EQ(batch.dropped_trades, 0u) << "the count comes with the end of the burst";
  EXPECT_EQ(queue.take().dropped_trades, std::uint64_t(kTrades) - kTapeRows);
  (void)queue.push(kTradeUpdateEvent, "x");
  (void)queue.take();
  // The take just before delivers "x" and this one finds nothing. The order matters: a take that
  // returns events reports 0 even when trades were dropped, so only the empty one can show that
  // the count was reset.
  EXPECT_EQ(queue.take().dropped_trades, 0u) << "a new burst counts from zero";
}

// Each trade's detail follows it, with other events in between at times; thinning the tape
// must drop a row and its detail together, or the page would pin a detail on the wrong row.
TEST(EventQueue, ATradeDropsWithItsDetailAndTheNewestRowsKeepTheirs) {
  EventQueue queue(page_event_pacing());
  // Fifty over the limit, so trades 1 to 50 must go together with their details.
  const int kTrades = int(kTapeRows) + 50;
  for (int i = 1; i <= kTrades; ++i) {
    (void)queue.push(kTradeUpdateEvent, std::to_string(i));
    // On every seventh round this lands between a trade and its own detail, so the two cannot be
    // matched just by being neighbours in the queue.
    if (i % 7 == 0) (void)queue.push(kConnectionStatusEvent, std::to_string(i));
    (void)queue.push(kTradeDetailEvent, std::to_string(i));
  }
  const EventQueue::Batch batch = queue.take();
  std::vector<Event> tape;
  for (const Event& e : batch.events) {
    // With the statuses filtered out, a surviving trade sits at 2 * i and its detail directly
    // after it at 2 * i + 1.
    if (e.name != kConnectionStatusEvent) tape.push_back(e);
  }
  ASSERT_EQ(tape.size(), 2 * kTapeRows);
  for (std::size_t i = 0; i < kTapeRows; ++i) {
    const int n = kTrades - int(kTapeRows) + 1 + int(i);
    EXPECT_EQ(tape[2 * i], event(kTradeUpdateEvent, n));
    EXPECT_EQ(tape[2 * i + 1], event(kTradeDetailEvent, n));
  }
  // Integer division gives the number of multiples of 7 from 1 to kTrades, which is how many
  // statuses were pushed.
  EXPECT_EQ(batch.events.size() - tape.size(), std::size_t(kTrades / 7)) << "never dropped";
  EXPECT_EQ(queue.take().dropped_trades, 50u) << "a row and its detail count once";
}

// A kept state event stands where its newest push stood: depth 1 disappears and depth 2 stays
// behind the page state, instead of overwriting the older entry in place. Both connection statuses
// remain, since that event is not merged.
TEST(EventQueue, StateEventsKeepTheNewestWhichNothingOlderOvertakes) {
  EventQueue queue(page_event_pacing());
  push_all(queue, {
                      event(kDepthUpdateEvent, 1),
                      event(kFeedHealthEvent, 1),
                      event(kTradeUpdateEvent, 1),
                      event(kPageStateEvent, 1),
                      event(kDepthUpdateEvent, 2),
                      event(kCompanyInfoEvent, 1),
                      event(kDepthStatusEvent, 1),
                      event(kLuldUpdateEvent, 1),
                      event(kCompanyInfoEvent, 2),
                      event(kDepthStatusEvent, 2),
                      event(kLuldUpdateEvent, 2),
                      event(kConnectionStatusEvent, 1),
                      event(kConnectionStatusEvent, 2),
                  });
  // The page state answers what the page had before it; a book newer than the page state must
  // come after it, or the page would draw the older book last.
  EXPECT_EQ(queue.take().events, (std::vector<Event>{
                                     event(kFeedHealthEvent, 1),
                                     event(kTradeUpdateEvent, 1),
                                     event(kPageStateEvent, 1),
                                     event(kDepthUpdateEvent, 2),
                                     event(kCompanyInfoEvent, 2),
                                     event(kDepthStatusEvent, 2),
                                     event(kLuldUpdateEvent, 2),
                                     event(kConnectionStatusEvent, 1),
                                     event(kConnectionStatusEvent, 2),
                                 }));
}

}  // namespace
}  // namespace ladderline::gui
