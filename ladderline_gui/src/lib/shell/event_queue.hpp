// Events on their way to the page, held while the page is still busy with the previous batch.
//
// The web view runs each batch of events as one script in another process; the shell sends the
// next batch only when the last one has run. A backend can produce events far faster than any
// page can draw them, so what waits meanwhile is bounded as the `EventPacing` says:
//   - tape events keep their order, but only the newest `tape_rows` wait; a tape row's detail
//     event (sent right after its row) waits with its row and is dropped with it;
//   - state-like events keep only their newest payload, which moves to the end so nothing sent
//     after it is overtaken;
//   - the rest wait in order and are never dropped.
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

// Which events may be thinned while the page is busy; every other event waits.
struct EventPacing {
  std::string tape_event;     // none when empty
  std::string tape_detail;    // follows each tape event and belongs to it; none when empty
  std::size_t tape_rows = 1;  // taken as one when zero
  std::vector<std::string> latest_only;
};

class EventQueue {
 public:
  explicit EventQueue(EventPacing pacing);

  struct Event {
    std::string name;
    std::string payload;  // JSON text
    friend bool operator==(const Event&, const Event&) = default;
  };

  struct Batch {
    std::vector<Event> events;  // oldest first; empty: the queue is idle again
    // Tape events left out since the queue was last idle; reported with the empty batch that
    // ends the burst, so a flood makes one log line, not one per event.
    std::uint64_t dropped_trades = 0;
  };

  // True when the queue was idle: the caller must then arrange one `take`. Otherwise a
  // delivery is already under way and will take this event with the rest.
  [[nodiscard]] bool push(std::string_view name, std::string payload);

  // Everything waiting, to deliver as one batch; `take` again once it has run. An empty batch
  // means nothing waits and the queue is idle: the next `push` returns true.
  [[nodiscard]] Batch take();

 private:
  enum class Kind : std::uint8_t { Ordered, Tape, TapeDetail, Latest };
  Kind kind_of(std::string_view name) const;

  const EventPacing pacing_;
  mutable std::mutex mutex_;
  std::deque<Event> waiting_;
  std::size_t waiting_tape_ = 0;
  std::uint64_t dropped_tape_ = 0;
  bool busy_ = false;
};

}  // namespace ladderline::gui
