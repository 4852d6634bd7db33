/*
 * Checks that PageMemory passes events on to the Shell unchanged while keeping what a reloaded
 * page needs to draw itself again. The tests feed it events built by the small helpers below, ask
 * for a page state, and read the result back from a FakeShell as exact text or parsed JSON. Single
 * values are replaced by newer ones, trades are kept up to kTapeRows, and each trade keeps its own
 * detail. A change of symbol goes through forget_symbol, which must come before the new
 * connection's status.
 */
#include "page_memory.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events.hpp"
#include "fake_shell.hpp"

namespace ladderline::gui {
namespace {

using nlohmann::json;
using testing::FakeShell;

// The size is the index, so it tells which trade a row is: trade(50) has size 50 and price 60. The
// same index gives the same text, so a test can call this again to get the expected payload.
std::string trade(int i) {
  TradeUpdatePayload p;
  p.time = "09:30:" + std::to_string(i);
  p.price = 10.0 + i;
  p.size = i;
  p.exchange = "ARCA";
  return to_json(p);
}

std::string connection(bool connected) {
  ConnectionStatusPayload p;
  p.connected = connected;
  p.symbol = "ACME";
  p.ibkr_rows = 10;
  if (connected) p.protocol = "ws";
  return to_json(p);
}

// Parses the latest page state sent so far. With none sent, it records a failure and returns a
// null value, since calling back() on an empty vector would be undefined.
json page_state(FakeShell& shell) {
  const auto states = shell.events_named(kPageStateEvent);
  EXPECT_FALSE(states.empty());
  return states.empty() ? json() : json::parse(states.back().payload);
}

TEST(PageMemory, ForwardsEveryEventUnchangedAndInOrder) {
  FakeShell shell;
  PageMemory memory(shell);
  memory.emit(kConnectionStatusEvent, connection(true));
  memory.emit(kTradeUpdateEvent, trade(1));
  memory.emit(kDepthStatusEvent, depth_status_json("Depth delayed"));
  memory.emit_page_state(false, false);
  memory.emit(kTradeUpdateEvent, trade(2));
  // The page state takes its place in the sequence like the other events: it was asked for between
  // the two trades and must arrive there, fourth of five.
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (FakeShell::Event{std::string(kConnectionStatusEvent), connection(true)}));
  EXPECT_EQ(events[1], (FakeShell::Event{std::string(kTradeUpdateEvent), trade(1)}));
  EXPECT_EQ(events[2].payload, "\"Depth delayed\"");
  EXPECT_EQ(events[3].name, kPageStateEvent);
  EXPECT_EQ(events[4], (FakeShell::Event{std::string(kTradeUpdateEvent), trade(2)}));
}

TEST(PageMemory, PageStateCarriesTheLatestOfEverything) {
  FakeShell shell;
  PageMemory memory(shell);
  memory.emit_page_state(false, false);
  // Compared as text, which also fixes the key order and shows that absent values are sent as null
  // and empty lists as [], not left out.
  EXPECT_EQ(shell.events_named(kPageStateEvent).at(0).payload,
            R"({"depth_update":null,"volume_at_price":null,"trades":[],"trade_details":[],)"
            R"("company_info":null,"depth_status":null,)"
            R"("luld_connection":null,"luld_update":null,"feed_health":null,"luld_enabled":false,)"
            R"("chart_enabled":false})");

  memory.emit(kConnectionStatusEvent, connection(true));
  memory.emit(kLuldConnectionStatusEvent, to_json(LuldConnectionStatusPayload{true}));
  memory.emit(kCompanyInfoEvent, to_json(CompanyInfoPayload{"Acme Corp", "Tools", "Anvils"}));
  memory.emit(kDepthStatusEvent, depth_status_json("first"));
  // Sent twice so that the check for "second" proves the newer status replaces the older one.
  memory.emit(kDepthStatusEvent, depth_status_json("second"));
  memory.emit(kLuldUpdateEvent, to_json(LuldUpdatePayload{"ACME", 11.0, 9.0, std::nullopt}));
  DepthUpdatePayload depth;
  depth.update_count = 7;
  memory.emit(kDepthUpdateEvent, to_json(depth));
  feed_health::Health health;
  health.state = feed_health::State::Live;
  memory.emit(kFeedHealthEvent, to_json(health));
  // Sizes run from 0 to 249. With 50 at the front and 249 at the back, 200 rows are left.
  for (int i = 0; i < 250; ++i) memory.emit(kTradeUpdateEvent, trade(i));
  memory.emit_page_state(true, true);

  const json s = page_state(shell);
  EXPECT_EQ(s["depth_update"]["update_count"], 7);
  ASSERT_EQ(s["trades"].size(), kTapeRows);
  EXPECT_EQ(s["trades"].front()["size"], 50);  // the oldest 50 fell off, oldest first
  EXPECT_EQ(s["trades"].back()["size"], 249);
  EXPECT_EQ(s["company_info"]["long_name"], "Acme Corp");
  EXPECT_EQ(s["depth_status"], "second");
  EXPECT_EQ(s["luld_connection"]["connected"], true);
  EXPECT_EQ(s["luld_update"]["limit_up"], 11.0);
  EXPECT_EQ(s["feed_health"]["state"], "live");
  EXPECT_EQ(s["luld_enabled"], true);
  EXPECT_EQ(s["chart_enabled"], true);
}

// The time serves as a tag that shows which detail ended up on which row.
std::string detail(aggressor::Aggressor side, std::int64_t ms) {
  return to_json(TradeDetailPayload{side, ms});
}

// A reloaded tape shows each kept row with its own detail: the details fall off with their rows,
// and a row whose detail has not come yet (or a detail with no row) pairs with nothing else.
TEST(PageMemory, KeepsEachTradeWithItsDetail) {
  FakeShell shell;
  PageMemory memory(shell);
  // Were this kept for the next trade instead, it would take the place of that trade's own detail
  // and could shift the pairs after it.
  memory.emit(kTradeDetailEvent, detail(aggressor::Aggressor::Sell, 1));  // no row: dropped
  for (int i = 0; i < 250; ++i) {
    memory.emit(kTradeUpdateEvent, trade(i));
    // On each third trade another event comes between the row and its detail, so the pairing must
    // not depend on the two being adjacent.
    if (i % 3 == 0) memory.emit(kDepthStatusEvent, depth_status_json("between"));
    memory.emit(kTradeDetailEvent, detail(aggressor::Aggressor::Buy, 1000 + i));
  }
  // The 251st trade pushes out one more row together with its detail. The tape now holds sizes 51
  // to 250, so the first row must carry received_ms 1051.
  memory.emit(kTradeUpdateEvent, trade(250));
  memory.emit_page_state(false, false);
  json s = page_state(shell);
  ASSERT_EQ(s["trades"].size(), kTapeRows);
  ASSERT_EQ(s["trade_details"].size(), kTapeRows);
  // Stops before the last row, which has no detail yet and is checked on its own below.
  for (std::size_t i = 0; i + 1 < kTapeRows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s["trade_details"][i]["received_ms"], 1000 + s["trades"][i]["size"].get<int>());
  }
  EXPECT_TRUE(s["trade_details"].back().is_null()) << "its detail has not come yet";

  memory.emit(kTradeDetailEvent, detail(aggressor::Aggressor::Sell, 7));
  memory.emit(kTradeDetailEvent, detail(aggressor::Aggressor::Buy, 8));  // a second: no row
  memory.emit_page_state(false, false);
  s = page_state(shell);
  // The whole object is compared, so both the side and the time must be those of the first detail,
  // not of the second one.
  EXPECT_EQ(s["trade_details"].back(), json::parse(detail(aggressor::Aggressor::Sell, 7)));

  memory.forget_symbol();
  memory.emit_page_state(false, false);
  EXPECT_TRUE(page_state(shell)["trade_details"].empty());
}

TEST(PageMemory, ANewConnectionForgetsThePreviousSymbol) {
  FakeShell shell;
  PageMemory memory(shell);
  memory.emit(kConnectionStatusEvent, connection(true));
  memory.emit(kTradeUpdateEvent, trade(1));
  memory.emit(kCompanyInfoEvent, to_json(CompanyInfoPayload{"Acme Corp", "", ""}));
  memory.emit(kDepthUpdateEvent, to_json(DepthUpdatePayload{}));
  memory.emit(kLuldConnectionStatusEvent, to_json(LuldConnectionStatusPayload{true}));

  // A disconnect keeps the picture: the page shows the last book, dimmed.
  memory.emit(kConnectionStatusEvent, connection(false));
  memory.emit_page_state(false, false);
  EXPECT_EQ(page_state(shell)["trades"].size(), 1u);
  EXPECT_FALSE(page_state(shell)["depth_update"].is_null());

  // A status alone does not: the connect says so itself, before its status.
  memory.emit(kConnectionStatusEvent, connection(true));
  memory.emit_page_state(false, false);
  EXPECT_EQ(page_state(shell)["trades"].size(), 1u);

  // Same order as on a real connect: forget first, then the status. The repeated status above kept
  // the trade, so it is this call that empties the tape.
  memory.forget_symbol();
  memory.emit(kConnectionStatusEvent, connection(true));
  memory.emit_page_state(false, false);
  const json s = page_state(shell);
  EXPECT_TRUE(s["trades"].empty());
  EXPECT_TRUE(s["company_info"].is_null());
  EXPECT_TRUE(s["depth_update"].is_null());
  EXPECT_EQ(s["luld_connection"]["connected"], true);  // its own events keep it true
}

}  // namespace
}  // namespace ladderline::gui
