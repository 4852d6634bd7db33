// The WebSocket relay client, and the records, channels and conversion that both relay
// transports share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ladderline/book.hpp"
#include "ladderline/feed_health.hpp"
#include "ladderline/ibkr.hpp"
#include "ladderline/l2_types.hpp"
#include "ladderline/luld.hpp"
#include "ladderline/runtime.hpp"

namespace ladderline::ws_client {

namespace asio = boost::asio;

// --- Market data records and their channels ---

// The real-time volume record: cumulative traded volume and VWAP, in the quote currency.
struct RtVolume {
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const RtVolume&, const RtVolume&) = default;
};

// The company description. The transports always send it present; an absent record on the
// company-info channel tells its task that no more descriptions will come.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

using CompanyInfoRecord = std::optional<CompanyInfo>;
using DepthStatus = std::string;  // the relay's status text for the depth feed

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kCompanyInfoCapacity = 4;
inline constexpr std::size_t kDepthStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;

// The sending ends of one connection's six channels: what a transport owns. When the
// transport drops them, each task sees the end of its channel after the queued records.
struct FeedSenders {
  runtime::Sender<book::DepthUpdate> depth;
  runtime::Sender<ibkr::TradeUpdate> trade;
  runtime::Sender<RtVolume> rt_volume;
  runtime::Sender<CompanyInfoRecord> company_info;
  runtime::Sender<DepthStatus> depth_status;
  runtime::Sender<luld::LuldUpdate> luld;
  // Depth records queued on `depth` so far; each trade carries it as `depth_before`, and the
  // depth task counts the same records as it takes them, so the two meet on one number
  // whichever task runs first.
  std::uint64_t depth_sent = 0;

  // `runtime::Sender::hold_wakeups` and its kin on all six: a transport holds the wake-ups
  // while it dispatches what one read brought, and flushes them before it waits again.
  void hold_wakeups();
  void flush_wakeups();
  void release_wakeups();
};

// Holds the wake-ups of `feeds` for as long as it lives, whichever way the transport's loop
// ends; the loop still flushes them before each of its waits.
class HeldWakeups {
 public:
  explicit HeldWakeups(FeedSenders& feeds) : feeds_(feeds) { feeds_.hold_wakeups(); }
  ~HeldWakeups() { feeds_.release_wakeups(); }
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;

 private:
  FeedSenders& feeds_;
};

// The receiving ends, one per consumer task.
struct FeedReceivers {
  runtime::Receiver<book::DepthUpdate> depth;
  runtime::Receiver<ibkr::TradeUpdate> trade;
  runtime::Receiver<RtVolume> rt_volume;
  runtime::Receiver<CompanyInfoRecord> company_info;
  runtime::Receiver<DepthStatus> depth_status;
  runtime::Receiver<luld::LuldUpdate> luld;
};

struct Feeds {
  FeedSenders senders;
  FeedReceivers receivers;
};

// The six channels of one connection, with their fixed capacities.
Feeds make_feeds();

// "bid" exactly is the bid side; any other text ("ask", "BID", "") is the ask side.
book::Side side_from_text(std::string_view side);

// 0 inserts, 2 deletes, every other code updates.
book::Operation operation_from_code(std::int32_t operation);

// Converts one decoded relay message into its record(s) and sends them, waiting while a
// channel is full. Each trade is stamped with `feeds.depth_sent` and the system clock. Answers
// false when the connection should end: the receiver of the depth, trade or real-time volume
// channel is gone. A gone receiver of the other channels drops the record and answers true; so does
// a snapshot whose replay stopped. Writes no log line. Runs in the transport's task, one message at
// a time.
asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message&& message, FeedSenders& feeds);

// The common case of `dispatch_l2_message` done without a coroutine: a depth message whose
// record the depth channel takes at once. True when it was handled so (`feeds.depth_sent`
// counts it); false leaves `message` as it was, for `dispatch_l2_message`.
bool try_dispatch_at_once(l2_types::L2Message& message, FeedSenders& feeds);

// Sends one `Insert` per entry on `feeds.depth`, bids first then asks, each in list order; the
// entry's own side text decides its side. Stops quietly at the first failed send. Sends nothing
// else: rows the snapshot does not name stay as they are.
asio::awaitable<void> replay_snapshot_entries(const std::vector<l2_types::SnapshotEntry>& bids,
                                              const std::vector<l2_types::SnapshotEntry>& asks,
                                              FeedSenders& feeds);

// The relay transports, as the steps they share name them in log lines.
enum class Transport { WebSocket, Quic };

// Counts the numbers `seq` skips after `last` (`feed_health::count_gap`), then stores `seq` in
// `last` whatever it is: a repeated or smaller number counts nothing, and 0 turns the check off
// until the next number. A gap is logged as one WARN line of the transport's module,
// "L2 seq gap: N messages missed (last=L, got=S)", with "L2 QUIC" in place of "L2" for QUIC.
// Answers how many numbers were skipped.
std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last, Transport transport);

// What a connection of either transport notes of one decoded data message before it
// dispatches it: reports it to `health`, checks its sequence number against the connection's
// `last_seq` (0 when the connection is new), and lets a snapshot clear the missed count. Plain,
// not a coroutine: it runs once per message on the hot path.
void note_data_message(const l2_types::L2Envelope& envelope, Transport transport,
                       std::uint64_t& last_seq, feed_health::FeedHealth& health);

// --- WebSocket relay client ---

// The relay task of one symbol (run it with `runtime::spawn`: it needs a strand). Connects to
// `url` ("ws" or "wss", the API key already in its api_key query parameter), subscribes to
// `symbol` (and its LULD band when `subscribe_luld`), and sends every data message's records
// into `feeds` until `shutdown` asks it to stop: any change while connecting or waiting to
// reconnect, true (or a gone sender) while streaming. It also ends when the depth, trade or
// real-time volume consumer is gone. Reconnects 5 s after every failed attempt or lost
// connection, for ever. `connected` is true while a subscribed connection is up. The task owns
// `feeds` and drops them when it ends, which ends every channel for its reader. Attempts, their
// outcome, reads, data messages, gaps and snapshots are reported to `health` (when given).
asio::awaitable<void> subscribe(std::string symbol, std::string url, runtime::StopReceiver shutdown,
                                std::shared_ptr<std::atomic<bool>> connected, FeedSenders feeds,
                                bool subscribe_luld,
                                std::shared_ptr<feed_health::FeedHealth> health = nullptr);

// `url` fit for a log line: everything after "api_key=" is replaced by "***" (the key is
// appended unescaped, so it may hold '&' or '#').
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace ladderline::ws_client
