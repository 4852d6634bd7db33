#include "controller.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "fake_shell.hpp"
#include "ladderline/log.hpp"
#include "page_memory.hpp"
#include "run_sync.hpp"
#include "tasks.hpp"
#include "test_support/scoped_env.hpp"
#include "transports.hpp"

namespace ladderline::gui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeShell;
using testing::run_sync;

// Plays the relay's part: keeps every transport request so a test can feed the channels,
// watch the stop signal, or end the stream by dropping the senders.
class FakeRelay {
 public:
  struct Started {
    std::string kind;  // "ws" or "quic"
    TransportRequest request;
    runtime::Executor executor;  // where the client was to run
  };

  Transports transports() {
    return Transports{
        .websocket = [this](runtime::Executor executor,
                            TransportRequest r) { start("ws", std::move(r), std::move(executor)); },
        .quic = [this](runtime::Executor executor,
                       TransportRequest r) { start("quic", std::move(r), std::move(executor)); },
    };
  }
  // Records queued before the consumer tasks start (the first tick then sees them all).
  std::vector<book::DepthUpdate> preload;

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  Started& last() {
    std::lock_guard lock(mutex_);
    return started_.back();
  }
  Started& at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return started_.at(i);
  }

 private:
  void start(std::string kind, TransportRequest request, runtime::Executor executor) {
    for (const auto& update : preload) EXPECT_TRUE(request.feeds.depth.try_send(update).has_value());
    std::lock_guard lock(mutex_);
    started_.push_back({std::move(kind), std::move(request), std::move(executor)});
  }
  std::mutex mutex_;
  std::deque<Started> started_;
};

book::DepthUpdate level(std::int32_t position, book::Side side, double price, std::int64_t size,
                        std::string exchange = "NSDQ") {
  book::DepthUpdate u;
  u.position = position;
  u.side = side;
  u.operation = book::Operation::Insert;
  u.price = price;
  u.size = size;
  u.exchange = std::move(exchange);
  return u;
}

// The transport ended: it drops every sending end.
void end_stream(ws_client::FeedSenders& feeds) {
  feeds.depth.reset();
  feeds.trade.reset();
  feeds.rt_volume.reset();
  feeds.company_info.reset();
  feeds.depth_status.reset();
  feeds.luld.reset();
}

class Controller : public ::testing::Test {
 protected:
  void SetUp() override { start_state(15, false, "ws"); }
  void TearDown() override {
    // Stop every connection's tasks before the fake shell and relay go away.
    for (const auto& state : states_) run_sync(rt_, disconnect_inner(state));
    rt_.shutdown();
  }

  void start_state(std::size_t depth, bool luld, std::string protocol) {
    StartupValues startup;
    startup.settings = {"ws://relay/api/ws/l2", "k3y", std::move(protocol), "quic://relay:4433"};
    startup.depth = depth;
    startup.ibkr_rows = 10;
    startup.luld_enabled = luld;
    state_ = std::make_shared<AppState>(startup);
    states_.push_back(state_);
    router_.manage(state_);
  }

  CommandResult invoke(std::string name, json args = json::object()) {
    return run_sync(rt_, router_.invoke(std::move(name), std::move(args), "main"));
  }
  json state() { return json::parse(*invoke("get_state")); }

  std::vector<json> payloads(std::string_view event) {
    std::vector<json> out;
    for (const auto& e : shell_.events_named(event)) out.push_back(json::parse(e.payload));
    return out;
  }

  // Whether the depth task takes `count` more ticks (within a generous bound).
  bool depth_ticks_pass(std::uint64_t count) {
    const std::uint64_t until = state_->depth_ticks.load() + count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_->depth_ticks.load() < until) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  runtime::Runtime rt_{2};
  // As in the program: the relay client and the depth task on a thread of their own.
  runtime::Runtime pipeline_{1};
  FakeShell shell_;
  FakeRelay relay_;
  Transports transports_ = relay_.transports();
  AppHandle app_{&shell_, rt_.executor(), &transports_, nullptr, nullptr, pipeline_.executor()};
  CommandRouter router_{app_};
  std::shared_ptr<AppState> state_;
  std::vector<std::shared_ptr<AppState>> states_;
  // save_settings then writes nothing: never the developer's real file.
  test_support::ScopedEnv no_home_{"HOME", std::nullopt};
};

TEST(FeedHealthEvents, SentOnlyWhenThePageWouldShowSomethingElse) {
  using std::chrono::milliseconds;
  // The page got `shown` `since` ago and has advanced its ages by that much itself.
  struct Row {
    std::string_view name;
    std::optional<std::int64_t> age_shown, age_now;
    std::optional<std::int64_t> silent_shown, silent_now;
    milliseconds since;
    bool differs;
  };
  const Row rows[] = {
      {"no news: the page's age runs on", 4'210, 5'460, 11'000, 12'250, milliseconds(1'250), false},
      {"no news across the 10 s and 2 min units", 9'900, 130'100, 11'000, 131'200,
       milliseconds(120'200), false},
      {"the clock's millisecond cuts are no news", 4'000, 4'251, 11'000, 11'249, milliseconds(250),
       false},
      {"data within the same tenth", 4'210, 4'290, 11'000, 11'080, milliseconds(0), false},
      {"data: the age starts again", 4'210, 30, 11'000, 11'250, milliseconds(250), true},
      {"data after a minute", 60'000, 900, 11'000, 11'250, milliseconds(250), true},
      {"first data", std::nullopt, 0, 11'000, 11'250, milliseconds(250), true},
      {"a sound while stale: the silence starts again", 14'000, 14'250, 11'900, 0,
       milliseconds(250), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    feed_health::Health shown;
    shown.state = feed_health::State::Stale;
    shown.data_age_ms = row.age_shown;
    shown.silent_ms = row.silent_shown;
    feed_health::Health now = shown;
    now.data_age_ms = row.age_now;
    now.silent_ms = row.silent_now;
    EXPECT_EQ(shown_differently(now, shown, row.since), row.differs);
  }

  feed_health::Health shown;
  shown.state = feed_health::State::Quiet;
  shown.data_age_ms = 6'000;
  shown.silent_ms = 1'000;
  feed_health::Health now = shown;
  now.data_age_ms = 6'500;
  now.silent_ms = 0;
  EXPECT_FALSE(shown_differently(now, shown, milliseconds(500)))
      << "the silence is not shown unless stale";
  now.state = feed_health::State::Stale;
  EXPECT_TRUE(shown_differently(now, shown, milliseconds(500))) << "any other field counts whole";
  now = shown;
  now.missed = 1;
  EXPECT_TRUE(shown_differently(now, shown, milliseconds(0)));

  // The page stops its ages on a disconnect; an age that moved on is then news.
  shown.state = feed_health::State::Disconnected;
  now = shown;
  EXPECT_FALSE(shown_differently(now, shown, milliseconds(5'000)));
  now.data_age_ms = 11'000;
  EXPECT_TRUE(shown_differently(now, shown, milliseconds(5'000)));
}

TEST(ComposeWsUrl, KeyGoesIntoTheQuery) {
  struct Case {
    std::string remote;
    std::optional<std::string> key;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"wss://h/api/ws/l2", "abc", "wss://h/api/ws/l2?api_key=abc"},
           {"wss://h/api/ws/l2?x=1", "abc", "wss://h/api/ws/l2?x=1&api_key=abc"},
           {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
           {"wss://h/a?", "k&y", "wss://h/a?&api_key=k&y"},  // verbatim, not percent-encoded
           {"", "k", "?api_key=k"},
       }) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(compose_ws_url(c.remote, c.key), c.url);
  }
}

TEST(NormaliseSymbol, TrimsAndUpperCasesUnicode) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  aapl ", "AAPL"}, {"\tbrk.b\n", "BRK.B"}, {"   ", ""}, {"", ""},
           {"stra\xC3\x9F" "e", "STRASSE"}, {"\xE2\x80\x83msft\xE3\x80\x80", "MSFT"},
           {"\xFF", ""}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalise_symbol(in), out);
  }
}

TEST_F(Controller, ConnectStartsTheChosenTransportAndAnnouncesIt) {
  struct Case {
    std::string protocol;
    std::string kind;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{"ws", "ws", "ws://relay/api/ws/l2?api_key=k3y"},
                                         {"quic", "quic", "quic://relay:4433"},
                                         {"QUIC", "ws", "ws://relay/api/ws/l2?api_key=k3y"},
                                         {"quic ", "ws", "ws://relay/api/ws/l2?api_key=k3y"},
                                         {"direct", "ws", "ws://relay/api/ws/l2?api_key=k3y"}}) {
    SCOPED_TRACE(c.protocol);
    shell_.clear();
    start_state(15, true, c.protocol);
    ASSERT_EQ(*invoke("connect", {{"symbol", " aapl "}, {"depth", 3}}), "null");
    auto& started = relay_.last();
    EXPECT_EQ(started.kind, c.kind);
    EXPECT_EQ(started.request.url, c.url);
    EXPECT_EQ(started.request.symbol, "AAPL");
    EXPECT_EQ(started.request.api_key, "k3y");
    EXPECT_TRUE(started.request.subscribe_luld);
    EXPECT_TRUE(started.executor == pipeline_.executor()) << "the client runs on the pipeline";
    EXPECT_EQ(shell_.events_named("connection-status").at(0).payload,
              R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":")" + c.protocol +
                  R"("})");
    EXPECT_EQ(shell_.title(), "AAPL \u2014 Depthboard");
    const auto s = state();
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["symbol"], "AAPL");
    EXPECT_EQ(s["depth"], 10);
  }
}

TEST_F(Controller, ConnectRejectsABlankSymbolWithoutChangingAnything) {
  const auto result = invoke("connect", {{"symbol", " \t "}, {"depth", 40}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Symbol cannot be empty");
  EXPECT_EQ(relay_.count(), 0u);
  EXPECT_EQ(state()["depth"], 15);
}

TEST_F(Controller, ReconnectTearsDownTheOldConnectionAndAnnouncesOnce) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 40}}).has_value());
  ASSERT_TRUE(invoke("connect", {{"symbol", "msft"}, {"depth", 40}}).has_value());
  ASSERT_EQ(relay_.count(), 2u);
  EXPECT_TRUE(relay_.at(0).request.shutdown.value());   // the old transport was told to stop
  EXPECT_FALSE(relay_.at(1).request.shutdown.value());
  // The old consumer tasks are gone: the old depth channel has no reader.
  EXPECT_FALSE(relay_.at(0).request.feeds.depth.try_send(level(0, book::Side::Bid, 1, 1)).has_value());
  const auto statuses = payloads("connection-status");
  ASSERT_EQ(statuses.size(), 2u);  // one per connect, none from the teardown
  EXPECT_EQ(statuses[1]["symbol"], "MSFT");
  EXPECT_EQ(shell_.title(), "MSFT \u2014 Depthboard");
}

// Commands run at once and in no set order, so requests made in one order may reach the
// connect lock in another: what the page asked for last must still be what it gets.
TEST_F(Controller, TheNewestConnectOrDisconnectWinsWhateverOrderTheyRunIn) {
  auto older = router_.invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}, "main");
  auto newer = router_.invoke("connect", {{"symbol", "msft"}, {"depth", 15}}, "main");
  ASSERT_TRUE(run_sync(rt_, std::move(newer)).has_value());
  ASSERT_TRUE(run_sync(rt_, std::move(older)).has_value());  // steps aside, not an error
  ASSERT_EQ(relay_.count(), 1u);
  EXPECT_EQ(relay_.last().request.symbol, "MSFT");
  EXPECT_EQ(state()["symbol"], "MSFT");

  auto connect = router_.invoke("connect", {{"symbol", "ibm"}, {"depth", 15}}, "main");
  auto disconnect = router_.invoke("disconnect", json::object(), "main");
  ASSERT_TRUE(run_sync(rt_, std::move(disconnect)).has_value());
  ASSERT_TRUE(run_sync(rt_, std::move(connect)).has_value());
  EXPECT_EQ(relay_.count(), 1u);
  EXPECT_EQ(state()["connected"], false);

  // In order, a connect after a disconnect connects.
  ASSERT_TRUE(invoke("connect", {{"symbol", "ibm"}, {"depth", 15}}).has_value());
  ASSERT_EQ(relay_.count(), 2u);
  EXPECT_EQ(relay_.last().request.symbol, "IBM");

  // A LULD toggle reconnects the symbol it finds; run before a connect asked for earlier, it
  // must not make that connect step aside.
  auto to_tsla = router_.invoke("connect", {{"symbol", "tsla"}, {"depth", 15}}, "main");
  auto luld_on = router_.invoke("set_luld_enabled", {{"enabled", true}}, "main");
  ASSERT_TRUE(run_sync(rt_, std::move(luld_on)).has_value());
  ASSERT_TRUE(run_sync(rt_, std::move(to_tsla)).has_value());
  EXPECT_EQ(relay_.last().request.symbol, "TSLA");
  EXPECT_TRUE(relay_.last().request.subscribe_luld);
  EXPECT_EQ(state()["symbol"], "TSLA");
}

// Waits until the newest "feed-health" event has `state`.
bool feed_state_reaches(FakeShell& shell, std::string_view state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto events = shell.events_named("feed-health");
    if (!events.empty() && json::parse(events.back().payload)["state"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Controller, FeedHealthFollowsTheTransportUntilTheUserDisconnects) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "acme"}, {"depth", 15}}).has_value());
  const auto health = relay_.last().request.health;
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(state()["connected"], true);

  const auto now = feed_health::Clock::now();
  health->attempt_started(now);
  EXPECT_TRUE(feed_state_reaches(shell_, "connecting"));
  health->subscribed(now);
  health->heard(now);
  health->data();
  ASSERT_TRUE(feed_state_reaches(shell_, "live"));
  health->missed(3);
  health->lost(feed_health::Clock::now(), "connection refused", std::chrono::seconds(5));
  ASSERT_TRUE(feed_state_reaches(shell_, "reconnecting"));
  const json lost = payloads("feed-health").back();
  EXPECT_EQ(lost["reason"], "connection refused");
  EXPECT_EQ(lost["attempt"], 2);
  EXPECT_GE(lost["retry_in_s"], 4);
  EXPECT_EQ(lost["missed"], 3);
  EXPECT_EQ(lost["session"], 1);

  ASSERT_EQ(*invoke("disconnect"), "null");
  // The health task is joined before the command answers: nothing can follow this one.
  EXPECT_EQ(payloads("feed-health").back()["state"], "disconnected");
  EXPECT_EQ(payloads("feed-health").back()["reason"], "connection refused");

  // A new connect starts over with its own health.
  ASSERT_TRUE(invoke("connect", {{"symbol", "acme"}, {"depth", 15}}).has_value());
  EXPECT_NE(relay_.last().request.health, health);
  EXPECT_TRUE(feed_state_reaches(shell_, "connecting"));
}

TEST_F(Controller, PageStateNeedsThePageMemory) {
  // This fixture's handle has none: the command says so instead of pretending.
  EXPECT_FALSE(invoke("request_page_state").has_value());
  PageMemory memory(shell_);
  AppHandle with_page{&memory, rt_.executor(), &transports_, &memory};
  CommandRouter router(with_page);
  router.manage(state_);
  const auto done = run_sync(rt_, router.invoke("request_page_state", json::object(), "main"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, "null");
  const auto states = shell_.events_named("page-state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json::parse(states[0].payload)["luld_enabled"], false);
}

TEST_F(Controller, AConnectMakesThePageMemoryForgetThePreviousSymbol) {
  PageMemory memory(shell_);
  AppHandle with_page{&memory, rt_.executor(), &transports_, &memory};
  CommandRouter router(with_page);
  router.manage(state_);
  const auto run = [&](std::string name, json args = json::object()) {
    return run_sync(rt_, router.invoke(std::move(name), std::move(args), "main"));
  };
  const auto remembered_trades = [&] {
    EXPECT_EQ(run("request_page_state"), CommandResult("null"));
    const auto states = shell_.events_named("page-state");
    if (states.empty()) {
      ADD_FAILURE() << "no page state was sent";
      return std::size_t{0};
    }
    return json::parse(states.back().payload)["trades"].size();
  };

  EXPECT_TRUE(run("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  memory.emit(kTradeUpdateEvent, R"({"price":1.5})");
  EXPECT_EQ(remembered_trades(), 1u);
  EXPECT_EQ(run("disconnect"), CommandResult("null"));
  EXPECT_EQ(remembered_trades(), 1u);
  EXPECT_TRUE(run("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  EXPECT_EQ(remembered_trades(), 0u);
  // The memory goes before the fixture's teardown: no task may still emit into it.
  EXPECT_EQ(run("disconnect"), CommandResult("null"));
}

TEST_F(Controller, DisconnectWithNothingRunning) {
  log::ScopedCapture capture;
  ASSERT_EQ(*invoke("disconnect"), "null");
  EXPECT_EQ(shell_.events_named("connection-status").at(0).payload,
            R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(shell_.title(), "Depthboard");
  const auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "LULD WS disconnected"), 1);
}

TEST_F(Controller, DisconnectStopsEverythingAndKeepsTheSymbol) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  ASSERT_EQ(*invoke("disconnect"), "null");
  EXPECT_TRUE(relay_.last().request.shutdown.value());
  EXPECT_FALSE(relay_.last().request.feeds.trade.try_send(ibkr::TradeUpdate{}).has_value());
  EXPECT_EQ(shell_.events_named("connection-status").back().payload,
            R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(shell_.title(), "Depthboard");
  EXPECT_EQ(state()["connected"], false);
  EXPECT_EQ(state()["symbol"], "AAPL");
}

TEST_F(Controller, DepthTaskEmitsOnceForABurstAndAgainOnlyWhenTheDepthChanges) {
  for (int i = 0; i < 30; ++i) {
    relay_.preload.push_back(level(i, book::Side::Bid, 100.0 - i * 0.01, 100 + i));
    relay_.preload.push_back(level(i, book::Side::Ask, 100.01 + i * 0.01, 200 + i, ""));
  }
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 1));
  // Three more ticks without changes (the one that emitted may not have been counted yet):
  // no emission.
  ASSERT_TRUE(depth_ticks_pass(4));
  auto updates = payloads("depth-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["update_count"], 60);
  EXPECT_EQ(updates[0]["bids"].size(), 15u);
  EXPECT_EQ(updates[0]["asks"].size(), 15u);
  EXPECT_EQ(updates[0]["best_bid"], 100.0);
  EXPECT_EQ(updates[0]["asks"][0]["exchanges"][0][0], "");
  EXPECT_TRUE(updates[0]["pressure_z"].is_null());

  ASSERT_TRUE(invoke("set_depth", {{"depth", 20}}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 2));
  ASSERT_TRUE(depth_ticks_pass(3));
  updates = payloads("depth-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["bids"].size(), 20u);
  EXPECT_EQ(updates[1]["update_count"], 60);  // the book did not change

  // Live records after the first tick reach the page too.
  ASSERT_TRUE(relay_.last().request.feeds.depth.try_send(level(0, book::Side::Bid, 100.5, 7)).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 3));
  EXPECT_EQ(payloads("depth-update")[2]["best_bid"], 100.5);
}

// A hostile level: the book keeps its bound, the page gets a bounded level, the log one line
// for the burst, and the feed's health counts the refused records until a snapshot.
TEST_F(Controller, DepthTaskRefusesGrowthBeyondTheBookBounds) {
  log::ScopedCapture capture;
  const auto full = static_cast<std::int32_t>(book::kMaxEntriesPerLevel);
  for (std::int32_t p = 0; p < full; ++p) {
    relay_.preload.push_back(level(p, book::Side::Bid, 10.0, 1));
  }
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 1));
  const json first = payloads("depth-update")[0];
  ASSERT_EQ(first["bids"].size(), 1u);
  EXPECT_EQ(first["bids"][0]["total_size"], full);
  ASSERT_EQ(first["bids"][0]["exchanges"].size(), book::kMaxLevelRows + 1);
  EXPECT_EQ(first["bids"][0]["exchanges"].back(),
            json::array({std::to_string(full - 50).insert(0, "+").append(" more"), full - 50}));

  auto& feeds = relay_.last().request.feeds;
  for (std::int32_t p = full; p < full + 3; ++p) {
    ASSERT_TRUE(feeds.depth.try_send(level(p, book::Side::Bid, 10.0, 1)).has_value());
  }
  ASSERT_TRUE(feeds.depth.try_send(level(0, book::Side::Bid, 10.0, 500)).has_value());
  // A tick may fall between the sends: wait for the one after the last.
  json last = first;
  for (int i = 0; i < 100 && last["update_count"] != full + 4; ++i) {
    std::this_thread::sleep_for(20ms);
    last = payloads("depth-update").back();
  }
  ASSERT_EQ(last["update_count"], full + 4);
  EXPECT_EQ(last["bids"][0]["total_size"], full - 1 + 500);
  const auto health = relay_.last().request.health;
  EXPECT_EQ(health->evaluate(feed_health::Clock::now()).missed, 3u);

  const auto refusals = [&capture] {
    std::vector<std::string> out;
    for (const auto& m : capture.messages()) {
      if (m.starts_with("Book AAPL: ")) out.push_back(m);
    }
    return out;
  };
  ASSERT_EQ(refusals().size(), 1u);
  EXPECT_EQ(refusals()[0],
            "Book AAPL: refused a bid row at position 1000, price 10: the level holds 1000 "
            "entries, the most it keeps; the book may be incomplete (further refusals are "
            "counted)");
  // The burst ends with the connection at the latest, and its count is told then.
  ASSERT_EQ(*invoke("disconnect"), "null");
  ASSERT_EQ(refusals().size(), 2u);
  EXPECT_EQ(refusals()[1], "Book AAPL: 2 more records refused");
}

TEST_F(Controller, EndOfTheDepthStreamIsReportedToThePage) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  shell_.clear();
  end_stream(relay_.last().request.feeds);
  ASSERT_TRUE(shell_.wait_for_events("connection-status", 1));
  EXPECT_EQ(shell_.events_named("connection-status")[0].payload,
            R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(state()["connected"], false);
}

TEST_F(Controller, StopWinsOverQueuedRecords) {
  auto [sender, receiver] = runtime::make_channel<book::DepthUpdate>(10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.try_send(level(i, book::Side::Bid, 10, 1)).has_value());
  auto [stop_sender, stop_receiver] = runtime::make_stop_signal();
  stop_sender.send(true);
  run_sync(rt_, ws_depth_background(app_, state_, std::move(receiver), std::move(stop_receiver)));
  EXPECT_EQ(run_sync(rt_, [](std::shared_ptr<AppState> s) -> boost::asio::awaitable<std::uint64_t> {
              auto book = co_await s->book.lock();
              co_return book->update_count();
            }(state_)),
            0u);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Controller, SideTasksForwardTradesStatusVolumeAndCompanyInfo) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  auto& feeds = relay_.last().request.feeds;
  ASSERT_TRUE(feeds.trade.try_send(ibkr::TradeUpdate{"09:30:01", 10.5, 300, ""}).has_value());
  ASSERT_TRUE(feeds.depth_status.try_send("").has_value());
  ASSERT_TRUE(feeds.rt_volume.try_send({1000.0, 0.0}).has_value());
  ASSERT_TRUE(feeds.rt_volume.try_send({0.0, 10.25}).has_value());
  ASSERT_TRUE(feeds.company_info.try_send(ws_client::CompanyInfo{"Apple", "Tech", "Phones"}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("trade-update", 1));
  ASSERT_TRUE(shell_.wait_for_events("depth-status", 1));
  ASSERT_TRUE(shell_.wait_for_events("company-info", 1));
  EXPECT_EQ(shell_.events_named("trade-update")[0].payload,
            R"({"time":"09:30:01","price":10.5,"size":300,"exchange":""})");
  EXPECT_EQ(shell_.events_named("depth-status")[0].payload, R"("")");
  EXPECT_EQ(state()["company_info"]["long_name"], "Apple");
  // Volume figures reach the next depth-update; (0.0, 10.25) kept the volume.
  ASSERT_TRUE(feeds.depth.try_send(level(0, book::Side::Bid, 10, 1)).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 1));
  const auto update = payloads("depth-update").back();
  EXPECT_EQ(update["total_volume"], 1000.0);
  EXPECT_EQ(update["vwap"], 10.25);

  ASSERT_TRUE(feeds.company_info.try_send(ws_client::CompanyInfo{"Apple Inc", "", ""}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("company-info", 2));
  EXPECT_EQ(state()["company_info"]["long_name"], "Apple Inc");
  // A reconnect clears the stored description until a new one arrives.
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  EXPECT_TRUE(state()["company_info"].is_null());
}

// The figures travel only in the depth-update: new ones must reach the page even when the book
// stays still after them, and must not send an empty book before the connection's first one.
TEST_F(Controller, NewVolumeFiguresAloneSendTheBookAgain) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  auto& feeds = relay_.last().request.feeds;
  ASSERT_TRUE(feeds.rt_volume.try_send({500.0, 10.0}).has_value());
  ASSERT_TRUE(depth_ticks_pass(3));
  EXPECT_TRUE(payloads("depth-update").empty());

  ASSERT_TRUE(feeds.depth.try_send(level(0, book::Side::Bid, 10, 1)).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 1));
  ASSERT_TRUE(feeds.rt_volume.try_send({1000.0, 10.25}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 2));
  EXPECT_EQ(payloads("depth-update")[1]["total_volume"], 1000.0);
  EXPECT_EQ(payloads("depth-update")[1]["vwap"], 10.25);
  // The same figures again change nothing, and send nothing.
  ASSERT_TRUE(feeds.rt_volume.try_send({1000.0, 10.25}).has_value());
  ASSERT_TRUE(depth_ticks_pass(3));
  EXPECT_EQ(payloads("depth-update").size(), 2u);
}

ibkr::TradeUpdate trade_at(double price, std::int64_t size, std::uint64_t depth_before) {
  ibkr::TradeUpdate t;
  t.time = "09:30:01";
  t.price = price;
  t.size = size;
  t.depth_before = depth_before;
  t.received_ms = 1766032201000 + static_cast<std::int64_t>(depth_before);
  return t;
}

// Each trade is judged against the inside after exactly the depth records the relay sent before
// it, whether the depth task has got there yet or has gone further; then its shares count in
// the volume at its price, which follows each depth-update.
TEST_F(Controller, TradesAreJudgedAgainstTheInsideTheyArrivedAt) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  auto& feeds = relay_.last().request.feeds;
  // Ahead of the book: its task must wait for the two records before it.
  ASSERT_TRUE(feeds.trade.try_send(trade_at(10.02, 100, 2)).has_value());
  ASSERT_TRUE(feeds.depth.try_send(level(0, book::Side::Bid, 10.00, 500)).has_value());
  ASSERT_TRUE(feeds.depth.try_send(level(0, book::Side::Ask, 10.02, 500)).has_value());
  // The bid moves up to the ask: a locked book.
  ASSERT_TRUE(feeds.depth.try_send(level(0, book::Side::Bid, 10.02, 500)).has_value());
  ASSERT_TRUE(feeds.depth.try_send(level(1, book::Side::Bid, 10.00, 500)).has_value());
  ASSERT_TRUE(shell_.wait_for_events("depth-update", 1));
  ASSERT_TRUE(feeds.trade.try_send(trade_at(10.02, 40, 3)).has_value());   // locked
  ASSERT_TRUE(feeds.trade.try_send(trade_at(10.00, 300, 1)).has_value());  // bid only
  ASSERT_TRUE(feeds.trade.try_send(trade_at(10.00, 7, 0)).has_value());    // no book yet
  ASSERT_TRUE(feeds.trade.try_send(trade_at(10.00, 9, 4)).has_value());    // at the bid
  ASSERT_TRUE(shell_.wait_for_events("trade-detail", 5));
  std::vector<std::string> details;
  for (const auto& p : payloads("trade-detail")) details.push_back(p.dump());
  EXPECT_EQ(details, (std::vector<std::string>{
                         R"({"aggressor":"buy","received_ms":1766032201002})",
                         R"({"aggressor":"unknown","received_ms":1766032201003})",
                         R"({"aggressor":"sell","received_ms":1766032201001})",
                         R"({"aggressor":"unknown","received_ms":1766032201000})",
                         R"({"aggressor":"sell","received_ms":1766032201004})",
                     }));
  // Each detail right after its own trade.
  const auto events = shell_.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name != kTradeDetailEvent) continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(events[i - 1].name, kTradeUpdateEvent) << i;
  }

  // Bought 100 at 10.02; sold 300 and 9 at 10.00; the unknown ones count nowhere. The trades
  // changed no book: the figures come alone, for the levels on the page.
  const auto volume_reads = [&] {
    const auto all = payloads("volume-at-price");
    return all.empty() ? std::string() : all.back().dump();
  };
  const std::string want = R"({"asks":[[100,0]],"bids":[[100,0],[0,309]],"update_count":4})";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (volume_reads() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(volume_reads(), want);
  // Every depth-update is followed by the figures of its levels before the next one; the trade
  // task's events may come between the two, which is why the figures name their update.
  const auto all = shell_.events();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name != kDepthUpdateEvent) continue;
    const auto count = json::parse(all[i].payload)["update_count"];
    std::size_t next = i + 1;
    while (next < all.size() && all[next].name != kVolumeAtPriceEvent &&
           all[next].name != kDepthUpdateEvent)
      ++next;
    ASSERT_LT(next, all.size()) << i;
    EXPECT_EQ(all[next].name, kVolumeAtPriceEvent) << i;
    EXPECT_EQ(json::parse(all[next].payload)["update_count"], count) << i;
  }

  // A new connection starts counting again.
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  shell_.clear();
  auto& again = relay_.last().request.feeds;
  ASSERT_TRUE(again.depth.try_send(level(0, book::Side::Bid, 10.00, 500)).has_value());
  ASSERT_TRUE(shell_.wait_for_events("volume-at-price", 1));
  EXPECT_EQ(payloads("volume-at-price").back().dump(),
            R"({"asks":[],"bids":[[0,0]],"update_count":1})");
}

// A trade waiting for a book whose feed ended is not held up for ever: it goes out unknown.
TEST_F(Controller, ATradeWaitingForAnEndedBookGoesOutUnknown) {
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  auto& feeds = relay_.last().request.feeds;
  ASSERT_TRUE(feeds.trade.try_send(trade_at(10.02, 100, 5)).has_value());
  feeds.depth.reset();
  ASSERT_TRUE(shell_.wait_for_events("trade-detail", 1));
  EXPECT_EQ(payloads("trade-detail")[0]["aggressor"], "unknown");
}

TEST_F(Controller, LuldTaskFollowsTheFlagAndTheStream) {
  start_state(15, true, "ws");
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("luld-connection-status", 1));
  EXPECT_EQ(shell_.events_named("luld-connection-status")[0].payload, R"({"connected":true})");
  ASSERT_TRUE(relay_.last().request.feeds.luld.try_send({11.0, 9.0}).has_value());
  ASSERT_TRUE(shell_.wait_for_events("luld-update", 1));
  EXPECT_EQ(shell_.events_named("luld-update")[0].payload,
            R"({"symbol":"AAPL","limit_up":11.0,"limit_down":9.0,"indicator":null})");
  end_stream(relay_.last().request.feeds);
  ASSERT_TRUE(shell_.wait_for_events("luld-connection-status", 2));
  EXPECT_EQ(shell_.events_named("luld-connection-status")[1].payload, R"({"connected":false})");
}

TEST_F(Controller, SetLuldEnabled) {
  // Disconnected: false announces the LULD display off; true only stores the flag.
  ASSERT_EQ(*invoke("set_luld_enabled", {{"enabled", false}}), "null");
  ASSERT_EQ(*invoke("set_luld_enabled", {{"enabled", true}}), "null");
  EXPECT_EQ(shell_.events_named("luld-connection-status").size(), 1u);
  EXPECT_EQ(relay_.count(), 0u);

  // Connected: a full reconnect with the new flag, then the new LULD task's status.
  ASSERT_EQ(*invoke("set_luld_enabled", {{"enabled", false}}), "null");
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  EXPECT_FALSE(relay_.last().request.subscribe_luld);
  shell_.clear();
  ASSERT_EQ(*invoke("set_luld_enabled", {{"enabled", true}}), "null");
  EXPECT_EQ(relay_.count(), 2u);
  EXPECT_TRUE(relay_.last().request.subscribe_luld);
  ASSERT_TRUE(shell_.wait_for_events("luld-connection-status", 1));
  EXPECT_EQ(payloads("connection-status").size(), 1u);
  EXPECT_EQ(payloads("luld-connection-status").back()["connected"], true);
}

TEST_F(Controller, SaveSettingsReconnectsOnlyWhenConnected) {
  const json args = {{"remote", "ws://new/api"}, {"apiKey", ""}, {"protocol", "ws"}, {"quicUrl", "q"}};
  ASSERT_EQ(*invoke("save_settings", args), "null");
  EXPECT_EQ(relay_.count(), 0u);
  ASSERT_TRUE(invoke("connect", {{"symbol", "aapl"}, {"depth", 15}}).has_value());
  EXPECT_EQ(relay_.last().request.url, "ws://new/api");  // no key: the URL as saved
  const json keyed = {{"remote", "ws://new/api?a=1"}, {"apiKey", "k"}, {"protocol", "ws"}, {"quicUrl", "q"}};
  ASSERT_EQ(*invoke("save_settings", keyed), "null");
  EXPECT_EQ(relay_.count(), 2u);
  EXPECT_EQ(relay_.last().request.url, "ws://new/api?a=1&api_key=k");
}

TEST_F(Controller, StartupConnectionNormalisesTheCommandLineSymbol) {
  start_startup_connection(app_, state_, std::string("   "));
  start_startup_connection(app_, state_, std::nullopt);
  EXPECT_EQ(relay_.count(), 0u);
  start_startup_connection(app_, state_, std::string(" ibm "));
  ASSERT_TRUE(shell_.wait_for_events("connection-status", 1));
  // Only the last of the three calls connected.
  EXPECT_EQ(relay_.count(), 1u);
  EXPECT_EQ(shell_.events_named("connection-status").size(), 1u);
  EXPECT_EQ(relay_.last().request.symbol, "IBM");
  EXPECT_EQ(state()["depth"], 15);  // the command-line depth, unclamped
}

}  // namespace
}  // namespace ladderline::gui
