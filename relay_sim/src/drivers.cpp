#include "drivers.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ladderline/log.hpp"
#include "market.hpp"

namespace ladderline::relay_sim {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr auto kFarAway = std::chrono::hours(24 * 365);

spdlog::logger& logger() {
  return ladderline::log::logger("relay_sim");
}

struct ClientRequest {
  std::string action;
  std::string symbol;
};

// {"action": "...", "symbol": "..."} from the client; anything else gives an empty action.
ClientRequest read_request(std::string_view text) {
  const Json json = Json::parse(text, nullptr, false);
  ClientRequest request;
  if (!json.is_object()) return request;
  if (auto it = json.find("action"); it != json.end() && it->is_string()) {
    request.action = it->get<std::string>();
  }
  if (auto it = json.find("symbol"); it != json.end() && it->is_string()) {
    request.symbol = it->get<std::string>();
  }
  return request;
}

// Waits until the client is gone, reading (and so recording) whatever it still sends.
asio::awaitable<void> idle(Link& link) {
  while (true) {
    const ClientEvent event = co_await link.next_text(Clock::now() + kFarAway);
    if (std::holds_alternative<Closed>(event)) co_return;
  }
}

// Undecodable payloads, in turn: a reserved byte, an array, a map without "seq", a cut map.
std::string_view garbage(std::uint64_t n) {
  static constexpr std::string_view kGarbage[] = {
      "\xc1",
      "\x93\x01\x02\x03",
      "\x81\xa4type\xa5trade",
      "\x83\xa3seq\x01\xa4type",
  };
  return kGarbage[n % std::size(kGarbage)];
}

class MarketDriver {
 public:
  MarketDriver(Link& link, const DriverOptions& options) : link_(link), options_(options) {}

  asio::awaitable<void> run() {
    const auto start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(options_.rate, 0.001)));
    auto next_tick = start + period;
    auto next_ping =
        options_.ping_every.count() > 0 ? start + options_.ping_every : Clock::time_point::max();
    const auto close_at =
        options_.close_after.count() > 0 ? start + options_.close_after : Clock::time_point::max();
    while (true) {
      auto deadline = std::min(next_ping, close_at);
      if (!markets_.empty()) deadline = std::min(deadline, next_tick);
      const ClientEvent event = co_await link_.next_text(deadline);
      if (std::holds_alternative<Closed>(event)) co_return;
      if (link_.silent()) {
        // Nothing would leave anyway: stop making messages and wait for the client to go.
        co_await idle(link_);
        co_return;
      }
      if (const auto* text = std::get_if<std::string>(&event)) {
        const bool more = co_await on_text(*text);
        if (!more) co_return;
        if (markets_.size() == 1 && next_tick < Clock::now()) next_tick = Clock::now() + period;
      }
      const auto now = Clock::now();
      if (now >= close_at) {
        logger().info("{}: closing after {} ms", link_.name(), options_.close_after.count());
        co_await link_.close(1001, "closing after the configured time");
        co_return;
      }
      if (now >= next_ping) {
        if (ping_sent_) {
          logger().warn("{}: no pong for the Ping sent {} ms ago", link_.name(),
                        since(*ping_sent_));
        }
        const bool sent = co_await link_.send_text(R"({"type":"Ping"})");
        if (!sent) co_return;
        ping_sent_ = now;
        next_ping = now + options_.ping_every;
      }
      // Catch up after a late wake-up, but never by more than a second's worth at once.
      for (int burst = 0; !markets_.empty() && now >= next_tick; ++burst) {
        if (burst > options_.rate) {
          next_tick = now + period;
          break;
        }
        const bool sent = co_await tick();
        if (!sent) co_return;
        next_tick += period;
      }
    }
  }

 private:
  static long long since(Clock::time_point then) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - then).count();
  }

  asio::awaitable<bool> on_text(const std::string& text) {
    const ClientRequest request = read_request(text);
    if (request.action == "pong") {
      if (ping_sent_) {
        logger().info("{}: pong after {} ms", link_.name(), since(*ping_sent_));
      } else {
        logger().info("{}: pong without a Ping", link_.name());
      }
      ping_sent_.reset();
      co_return true;
    }
    if ((request.action == "subscribe" || request.action == "subscribe_luld") &&
        !request.symbol.empty()) {
      SyntheticMarket& market = market_for(request.symbol);
      if (request.action == "subscribe") {
        logger().info("{}: subscribed to {}", link_.name(), request.symbol);
        market.snapshot(out_, next_seq());
        const bool sent = co_await flush();
        if (!sent) co_return false;
        market.contract_info(out_, next_seq());
        const bool sent_info = co_await flush();
        co_return sent_info;
      }
      logger().info("{}: LULD subscribed for {}", link_.name(), request.symbol);
      market.luld(out_, next_seq());
      const bool sent = co_await flush();
      co_return sent;
    }
    // Only the action: a client message may carry a secret (an auth message holds the key).
    logger().info("{}: ignored client message (action \"{}\")", link_.name(), request.action);
    co_return true;
  }

  SyntheticMarket& market_for(const std::string& symbol) {
    auto it = markets_.find(symbol);
    if (it == markets_.end())
      it = markets_.emplace(symbol, SyntheticMarket(symbol, options_.seed)).first;
    return it->second;
  }

  // The seq of the next data message (fault injection applied); empties `out_` for it.
  std::uint64_t next_seq() {
    ++sent_;
    if (options_.skip_seq_every > 0 && sent_ % options_.skip_seq_every == 0) ++seq_;
    out_.clear();
    return ++seq_;
  }

  // Sends the data message in `out_`, then the garbage frame when one is due.
  asio::awaitable<bool> flush() {
    const bool sent = co_await link_.send_data(out_);
    if (!sent) co_return false;
    if (options_.garbage_every > 0 && sent_ % options_.garbage_every == 0) {
      const bool sent_garbage = co_await link_.send_data(garbage(sent_ / options_.garbage_every));
      if (!sent_garbage) co_return false;
    }
    co_return true;
  }

  // The next message of the subscribed markets, taken in turn.
  asio::awaitable<bool> tick() {
    auto it = markets_.begin();
    std::advance(it, static_cast<long>(turn_++ % markets_.size()));
    it->second.next(out_, next_seq());
    const bool sent = co_await flush();
    co_return sent;
  }

  Link& link_;
  const DriverOptions& options_;
  std::map<std::string, SyntheticMarket> markets_;
  std::string out_;
  std::uint64_t seq_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t turn_ = 0;
  std::optional<Clock::time_point> ping_sent_;
};

// Flood mode: the depth messages are made once (at most kFloodDistinct of them, replayed in a
// cycle) with their seq in the fixed-width uint 64 form, so sending one costs a copy and an
// 8-byte patch and the sender outruns any client.
constexpr std::uint64_t kFloodDistinct = 65536;
constexpr std::size_t kFloodBatch = 4096;
// fixmap header, "seq" as fixstr, then 0xcf and the 8 bytes of the number.
constexpr std::size_t kSeqOffset = 1 + 4 + 1;

asio::awaitable<void> flood(Link& link, const DriverOptions& options) {
  link.hold_reading(true);
  std::string symbol;
  while (symbol.empty()) {
    const ClientEvent event = co_await link.next_text(Clock::now() + kFarAway);
    if (std::holds_alternative<Closed>(event)) co_return;
    if (const auto* text = std::get_if<std::string>(&event)) {
      const ClientRequest request = read_request(*text);
      if (request.action == "subscribe") symbol = request.symbol;
    }
  }
  SyntheticMarket market(symbol, options.seed);
  std::string templates;
  std::vector<std::uint32_t> template_ends;
  const std::uint64_t distinct = std::min(options.flood, kFloodDistinct);
  for (std::uint64_t i = 0; i < distinct; ++i) {
    const std::size_t at = templates.size();
    market.next_depth(templates, ~std::uint64_t{0});
    if (static_cast<unsigned char>(templates[at + kSeqOffset - 1]) != 0xcf) {
      logger().error("{}: flood message layout unexpected", link.name());
      co_return;
    }
    template_ends.push_back(static_cast<std::uint32_t>(templates.size()));
  }

  logger().info("{}: flooding {} depth messages for {}", link.name(), options.flood, symbol);
  const auto start = Clock::now();
  std::string batch;
  std::vector<std::uint32_t> ends;
  for (std::uint64_t seq = 1; seq <= options.flood;) {
    batch.clear();
    ends.clear();
    for (std::size_t k = 0; k < kFloodBatch && seq <= options.flood; ++k, ++seq) {
      const std::size_t index = static_cast<std::size_t>((seq - 1) % distinct);
      const std::uint32_t begin = index == 0 ? 0 : template_ends[index - 1];
      const std::size_t at = batch.size();
      batch.append(templates, begin, template_ends[index] - begin);
      for (int byte = 0; byte < 8; ++byte) {
        batch[at + kSeqOffset + byte] = static_cast<char>(seq >> (56 - 8 * byte));
      }
      ends.push_back(static_cast<std::uint32_t>(batch.size()));
    }
    const bool sent = co_await link.send_data_batch(batch, ends);
    if (!sent) co_return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  logger().info("{}: flood of {} messages written in {:.3f} s ({:.0f} messages/s)", link.name(),
                options.flood, seconds,
                static_cast<double>(options.flood) / std::max(seconds, 1e-9));
  link.hold_reading(false);
  co_await idle(link);
}

// Attack mode: the first connection that subscribes gets the attack, then (if it is still open)
// the calm phase; every later connection gets the calm phase at once. The calm phase is a small
// book around the marker price and, every marker_every, a trade at the marker price and a small
// depth update: traffic a test can wait to see in the viewer after the attack.
class AttackDriver {
 public:
  AttackDriver(Link& link, const AttackOptions& options) : link_(link), options_(options) {}

  asio::awaitable<void> run() {
    // Nothing else may write while the attack's bulk writes are under way (see Link).
    link_.hold_reading(true);
    while (symbol_.empty()) {
      const ClientEvent event = co_await link_.next_text(Clock::now() + kFarAway);
      if (std::holds_alternative<Closed>(event)) co_return;
      if (const auto* text = std::get_if<std::string>(&event)) {
        const ClientRequest request = read_request(*text);
        if (request.action == "subscribe") symbol_ = request.symbol;
      }
    }
    if (options_.attack != Attack::kNone && !options_.spent->exchange(true)) {
      const auto start = Clock::now();
      logger().info("{}: attack {} on {}", link_.name(), attack_name(options_.attack), symbol_);
      const bool open = co_await attack();
      logger().info("{}: attack {} done in {} ms{}", link_.name(), attack_name(options_.attack),
                    since(start), open ? "" : " (connection gone)");
      if (!open) co_return;
    }
    link_.hold_reading(false);
    co_await calm();
  }

 private:
  static long long since(Clock::time_point then) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - then).count();
  }

  // Waits until `until`, reading (and so recording) whatever the client sends; false once the
  // client has gone.
  asio::awaitable<bool> pause(Clock::time_point until) {
    while (Clock::now() < until) {
      const ClientEvent event = co_await link_.next_text(until);
      if (std::holds_alternative<Closed>(event)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> send(const auto& make) {
    out_.clear();
    make(out_, ++seq_);
    co_return co_await link_.send_data(out_);
  }

  // `count` messages made by make(out, seq, i), many to a write.
  asio::awaitable<bool> send_many(std::uint64_t count, const auto& make) {
    std::string batch;
    std::vector<std::uint32_t> ends;
    for (std::uint64_t i = 0; i < count;) {
      batch.clear();
      ends.clear();
      for (std::size_t k = 0; k < kFloodBatch && i < count; ++k, ++i) {
        make(batch, ++seq_, i);
        ends.push_back(static_cast<std::uint32_t>(batch.size()));
      }
      if (!co_await link_.send_data_batch(batch, ends)) co_return false;
    }
    co_return true;
  }

  // False when the connection has gone (or the attack closed it).
  asio::awaitable<bool> attack() {
    const std::string_view symbol = symbol_;
    switch (options_.attack) {
      case Attack::kNone:
        co_return true;
      case Attack::kTradeFlood: {
        const std::string time = trade_clock_text();
        co_return co_await send_many(
            options_.trades, [&](std::string& out, std::uint64_t seq, std::uint64_t i) {
              attack_trade(out, seq, symbol, kAttackPrice + 0.01 * static_cast<double>(i % 200),
                           static_cast<std::int64_t>(1 + i % 500), time, "NSDQ");
            });
      }
      case Attack::kBookBlowUp: {
        const std::string_view exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
        const bool sent = co_await send_many(
            options_.inserts, [&](std::string& out, std::uint64_t seq, std::uint64_t i) {
              attack_depth(out, seq, symbol, static_cast<int>(i), 0, true, kAttackPrice, 100,
                           exchanges[i % std::size(exchanges)]);
            });
        if (!sent) co_return false;
        link_.hold_reading(false);
        const auto end = Clock::now() + options_.tick_for;
        auto next = Clock::now();
        for (std::uint64_t k = 0; Clock::now() < end; ++k) {
          if (!co_await pause(next)) co_return false;
          const int position = static_cast<int>(k % std::max<std::uint64_t>(options_.inserts, 1));
          const bool ticked = co_await send([&](std::string& out, std::uint64_t seq) {
            attack_depth(out, seq, symbol, position, 1, true, kAttackPrice,
                         static_cast<std::int64_t>(100 + k % 900), exchanges[0]);
          });
          if (!ticked) co_return false;
          next += options_.tick_every;
        }
        co_return true;
      }
      case Attack::kHugeText: {
        const std::string text(options_.text_bytes, '[');
        for (std::uint64_t i = 0; i < options_.texts; ++i) {
          if (!co_await link_.send_text(text)) co_return false;
        }
        co_return true;
      }
      case Attack::kHugeSnapshot: {
        std::uint64_t rows = 0;
        const bool sent = co_await send([&](std::string& out, std::uint64_t seq) {
          rows = huge_snapshot(out, seq, symbol, options_.snapshot_bytes);
        });
        logger().info("{}: snapshot of {} rows, {} bytes", link_.name(), rows, out_.size());
        co_return sent;
      }
      case Attack::kLogInjection: {
        const std::string forged(kForgedLogText);
        const bool sent = co_await send([&](std::string& out, std::uint64_t seq) {
          attack_depth_status(out, seq, symbol, "depth feed" + forged);
        });
        if (!sent) co_return false;
        // Valid JSON: a line break between tokens is white space, and a text logged whole
        // carries it along.
        const std::string status =
            "{\"type\":\"Status\",\n\"message\":" + nlohmann::json(forged.substr(2)).dump() + "}";
        if (!co_await link_.send_text(status)) co_return false;
        // Let the client take both in before the close.
        if (!co_await pause(Clock::now() + milliseconds(300))) co_return false;
        co_await link_.close(4001, "going away" + forged);
        co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<void> calm() {
    const std::string_view symbol = symbol_;
    const double marker = options_.marker_price;
    if (!co_await send([&](std::string& out, std::uint64_t seq) {
          marker_snapshot(out, seq, symbol, marker);
        })) {
      co_return;
    }
    logger().info("{}: calm: a trade at {:.2f} every {} ms", link_.name(), marker,
                  options_.marker_every.count());
    auto next = Clock::now();
    for (std::uint64_t k = 1;; ++k) {
      if (!co_await pause(next)) co_return;
      const std::string time = trade_clock_text();
      const bool traded = co_await send([&](std::string& out, std::uint64_t seq) {
        attack_trade(out, seq, symbol, marker, static_cast<std::int64_t>(k), time, "NSDQ");
      });
      if (!traded) co_return;
      const bool updated = co_await send([&](std::string& out, std::uint64_t seq) {
        attack_depth(out, seq, symbol, 0, 1, true, marker - 0.01,
                     static_cast<std::int64_t>(100 * (1 + k % 10)), "NSDQ");
      });
      if (!updated) co_return;
      next += options_.marker_every;
    }
  }

  Link& link_;
  const AttackOptions& options_;
  std::string symbol_;
  std::string out_;
  std::uint64_t seq_ = 0;
};

}  // namespace

bool is_subscribe(std::string_view text) {
  const ClientRequest request = read_request(text);
  return request.action == "subscribe" && !request.symbol.empty();
}

asio::awaitable<void> drive(Link& link, const DriverOptions& options) {
  if (options.script) {
    const bool open = co_await run_script(link, *options.script);
    if (open) co_await idle(link);
  } else if (options.attack) {
    AttackDriver driver(link, *options.attack);
    co_await driver.run();
  } else if (options.flood > 0) {
    co_await flood(link, options);
  } else {
    MarketDriver driver(link, options);
    co_await driver.run();
  }
}

}  // namespace ladderline::relay_sim
