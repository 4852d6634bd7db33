#include "ladderline/ws_client.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "ladderline/log.hpp"

namespace ladderline::ws_client {

// --- Market data records and their channels ---

Feeds make_feeds() {
  auto [depth_tx, depth_rx] = runtime::make_channel<book::DepthUpdate>(kDepthCapacity);
  auto [trade_tx, trade_rx] = runtime::make_channel<ibkr::TradeUpdate>(kTradeCapacity);
  auto [volume_tx, volume_rx] = runtime::make_channel<RtVolume>(kRtVolumeCapacity);
  auto [info_tx, info_rx] = runtime::make_channel<CompanyInfoRecord>(kCompanyInfoCapacity);
  auto [status_tx, status_rx] = runtime::make_channel<DepthStatus>(kDepthStatusCapacity);
  auto [luld_tx, luld_rx] = runtime::make_channel<luld::LuldUpdate>(kLuldCapacity);
  // The closing 0 of FeedSenders starts the count of depth records queued so far.
  return Feeds{
      FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                  std::move(info_tx), std::move(status_tx), std::move(luld_tx), 0},
      FeedReceivers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                    std::move(info_rx), std::move(status_rx), std::move(luld_rx)},
  };
}

namespace {

template <typename F>
void for_each_sender(FeedSenders& feeds, F f) {
  f(feeds.depth);
  f(feeds.trade);
  f(feeds.rt_volume);
  f(feeds.company_info);
  f(feeds.depth_status);
  f(feeds.luld);
}

}  // namespace

void FeedSenders::hold_wakeups() {
  for_each_sender(*this, [](auto& sender) { sender.hold_wakeups(); });
}

void FeedSenders::flush_wakeups() {
  for_each_sender(*this, [](auto& sender) { sender.flush_wakeups(); });
}

void FeedSenders::release_wakeups() {
  for_each_sender(*this, [](auto& sender) { sender.release_wakeups(); });
}

book::Side side_from_text(std::string_view side) {
  // The match is exact: any text other than "bid", including "BID" or an empty string, becomes an
  // ask.
  return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

book::Operation operation_from_code(std::int32_t operation) {
  switch (operation) {
    case 0:
      return book::Operation::Insert;
    case 2:
      return book::Operation::Delete;
    // Code 1 and unknown codes both end up as Update.
    default:
      return book::Operation::Update;
  }
}

namespace {

// Sends `record`; true when it was queued. A send that must wait for room first wakes every
// consumer that a held record may be owed to: the transport stops here until the slow one
// drains, and the book must not stop with it.
template <typename T>
asio::awaitable<bool> deliver(FeedSenders& feeds, runtime::Sender<T>& channel, T record) {
  auto at_once = channel.try_send(std::move(record));
  if (at_once) co_return true;
  feeds.flush_wakeups();
  T again = std::move(at_once.error());
  const auto sent = co_await channel.send(std::move(again));
  co_return sent.has_value();
}

// Only a queued record counts: the depth task never sees one whose send failed.
asio::awaitable<bool> deliver_depth(FeedSenders& feeds, book::DepthUpdate record) {
  const bool sent = co_await deliver(feeds, feeds.depth, std::move(record));
  if (sent) ++feeds.depth_sent;
  co_return sent;
}

// Moves the exchange text out of `m`; the rest is copied.
book::DepthUpdate depth_record(l2_types::DepthMessage& m) {
  return book::DepthUpdate{
      .position = m.position,
      .side = side_from_text(m.side),
      .operation = operation_from_code(m.operation),
      .price = m.price,
      .size = m.size,
      .exchange = std::move(m.exchange),
  };
}

// Wall-clock milliseconds since the Unix epoch. The value can jump when the system clock is set,
// so it suits timestamps rather than measuring durations.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

asio::awaitable<void> replay_snapshot_entries(const std::vector<l2_types::SnapshotEntry>& bids,
                                              const std::vector<l2_types::SnapshotEntry>& asks,
                                              FeedSenders& feeds) {
  // Bids go out before asks, each side in the order received, as plain inserts. Empty lists send
  // nothing.
  for (const auto* entries : {&bids, &asks}) {
    for (const auto& entry : *entries) {
      book::DepthUpdate update{
          .position = entry.position,
          .side = side_from_text(entry.side),
          .operation = book::Operation::Insert,
          .price = entry.price,
          .size = entry.size,
          .exchange = entry.exchange,
      };
      // Awaited into a name: g++ 12 miscompiles a co_await inside a condition.
      const bool sent = co_await deliver_depth(feeds, std::move(update));
      // A failed send means the depth receiver is gone, so the rest of the snapshot is dropped.
      // The caller is not told.
      if (!sent) co_return;
    }
  }
}

asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message&& message, FeedSenders& feeds) {
  using namespace l2_types;
  static_assert(std::variant_size_v<L2Message> == 7, "every kind of message needs its rule here");
  // Records are built as named values before they are sent: g++ 12 destroys a class temporary
  // that is built inside a `co_await` expression twice.
  if (auto* m = std::get_if<DepthMessage>(&message)) {
    book::DepthUpdate update = depth_record(*m);
    co_return co_await deliver_depth(feeds, std::move(update));
  }
  if (auto* m = std::get_if<TradeMessage>(&message)) {
    ibkr::TradeUpdate trade{
        .time = std::move(m->time),
        .price = m->price,
        .size = m->size,
        .exchange = std::move(m->exchange),
        .depth_before = feeds.depth_sent,
        .received_ms = system_now_ms(),
    };
    co_return co_await deliver(feeds, feeds.trade, std::move(trade));
  }
  if (auto* m = std::get_if<RtVolumeMessage>(&message)) {
    co_return co_await deliver(feeds, feeds.rt_volume,
                               RtVolume{.total_volume = m->total_volume, .vwap = m->vwap});
  }
  // The remaining kinds never end the connection: a gone receiver just drops the record.
  if (auto* m = std::get_if<ContractInfoMessage>(&message)) {
    CompanyInfoRecord info = CompanyInfo{
        .long_name = std::move(m->long_name),
        .industry = std::move(m->industry),
        .category = std::move(m->category),
    };
    co_await deliver(feeds, feeds.company_info, std::move(info));
  } else if (auto* m = std::get_if<SnapshotMessage>(&message)) {
    co_await replay_snapshot_entries(m->bids, m->asks, feeds);
  } else if (auto* m = std::get_if<DepthStatusMessage>(&message)) {
    co_await deliver(feeds, feeds.depth_status, std::move(m->message));
  } else if (auto* m = std::get_if<LuldMessage>(&message)) {
    co_await deliver(feeds, feeds.luld,
                     luld::LuldUpdate{.limit_up = m->limit_up, .limit_down = m->limit_down});
  }
  co_return true;
}

bool try_dispatch_at_once(l2_types::L2Message& message, FeedSenders& feeds) {
  auto* m = std::get_if<l2_types::DepthMessage>(&message);
  if (m == nullptr) return false;
  auto sent = feeds.depth.try_send(depth_record(*m));
  if (!sent) {
    m->exchange = std::move(sent.error().exchange);  // as it was
    return false;
  }
  ++feeds.depth_sent;
  return true;
}

std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last, Transport transport) {
  // Kept for the log line, since count_gap is handed `last` by reference and the new sequence
  // number replaces it.
  const std::uint64_t previous = last;
  const std::uint64_t missed = feed_health::count_gap(seq, last);
  if (missed != 0) {
    // Each transport logs as its own module: the line belongs to the connection it came from.
    const bool quic = transport == Transport::Quic;
    log::logger(quic ? "ladderline::quic_client" : "ladderline::ws_client")
        .warn("{} seq gap: {} messages missed (last={}, got={})", quic ? "L2 QUIC" : "L2", missed,
              previous, seq);
  }
  return missed;
}

void note_data_message(const l2_types::L2Envelope& envelope, Transport transport,
                       std::uint64_t& last_seq, feed_health::FeedHealth& health) {
  health.data();
  // last_seq belongs to the caller and has to persist from one message to the next, or gaps could
  // not be seen. Only a non-zero gap is reported to health.
  if (const auto missed = track_sequence(envelope.seq, last_seq, transport)) health.missed(missed);
  if (std::holds_alternative<l2_types::SnapshotMessage>(envelope.message)) health.snapshot();
}

// --- WebSocket relay client ---

}  // namespace ladderline::ws_client
