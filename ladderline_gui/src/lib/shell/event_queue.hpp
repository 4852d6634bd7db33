// Events on their way to the page, held while the page is still busy with the previous batch.
//
// The web view runs each batch of events as one script in another process; the shell sends the
// next batch only when the last one has run. A relay can produce events far faster than any
// page can draw them, so what waits meanwhile is bounded by what the page would show:
//   - trades keep their order, but only the newest `kTapeRows` wait: the tape shows no more,
//     and the statistics are the backend's, counted from every trade;
//   - state-like events (the book, depth status, company line, LULD band, feed health) keep
//     only their newest payload, which moves to the end so nothing sent after it is overtaken;
//   - the rest (connection status, LULD connection, page state, anything unknown) wait in order
//     and are never dropped: they follow user actions and reconnect delays, never the data rate.
// Normal traffic finds the page idle and goes out at once, one event per batch, as it comes.
//
// Thread-safe: `push` from any thread, `take` from the delivering (GTK) thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ladderline::gui {

class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
    friend bool operator==(const Event&, const Event&) = default;
  };

  struct Batch {
    std::vector<Event> events;  // oldest first; empty: the queue is idle again
    // Trades left out since the queue was last idle; reported with the empty batch that ends
    // the burst, so a flood makes one log line, not one per trade.
    std::uint64_t dropped_trades = 0;
  };

  // True when the queue was idle: the caller must then arrange one `take`. Otherwise a
  // delivery is already under way and will take this event with the rest.
  [[nodiscard]] bool push(std::string_view name, std::string payload);

  // Everything waiting, to deliver as one batch; `take` again once it has run. An empty batch
  // means nothing waits and the queue is idle: the next `push` returns true.
  [[nodiscard]] Batch take();

 private:
  mutable std::mutex mutex_;
  std::deque<Event> waiting_;
  std::size_t waiting_trades_ = 0;
  std::uint64_t dropped_trades_ = 0;
  bool busy_ = false;
};

}  // namespace ladderline::gui
