// Which side of a trade was aggressive, judged against the inside market as it stood when the
// trade arrived.
//
// The relay sends book records and trade prints on one connection, in one order, but the window
// applies them in two tasks. The connection numbers its depth records and stamps each trade with
// how many came before it; the depth task writes the inside after each record it takes into an
// `InsideHistory`, and the trade task reads the inside at the trade's number there, waiting
// briefly when the depth task has not got that far yet. The answer is then the same whichever
// task the scheduler happens to run first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ladderline/runtime.hpp"

namespace ladderline::aggressor {

enum class Aggressor : std::uint8_t { Unknown, Buy, Sell };

// "unknown", "buy", "sell": the words of the page's event.
[[nodiscard]] std::string_view aggressor_name(Aggressor aggressor) noexcept;

// The best bid and best ask; none for a side with no price.
struct Inside {
  std::optional<double> bid;
  std::optional<double> ask;

  friend bool operator==(const Inside&, const Inside&) = default;
};

// A trade at or above the best ask lifted it (buy); at or below the best bid it hit it (sell).
// Unknown when it is strictly inside the spread, when both hold (a locked or crossed book gives
// no answer), when neither side has a price, or when the price is not a number. With one side
// only, only that side is asked.
[[nodiscard]] Aggressor classify(double price, const Inside& inside) noexcept;

// The inside after each of the last `capacity` depth records of one connection, written by the
// depth task and read by the trade task. Count 0 is the book as the connection began: empty.
// Thread-safe; one writer, and one waiting reader at a time.
class InsideHistory {
 public:
  // Enough for the trade task to lag the depth task by both channels' worth of records (a
  // thousand each) several times over; 16 bytes each.
  static constexpr std::size_t kDefaultCapacity = 8192;
  // How long a trade waits for the depth task to reach its record. The depth task takes a
  // record in microseconds; this long means it is stuck or gone, and the trade goes on unknown.
  static constexpr std::chrono::milliseconds kWaitBound{100};

  explicit InsideHistory(std::size_t capacity = kDefaultCapacity);
  InsideHistory(const InsideHistory&) = delete;
  InsideHistory& operator=(const InsideHistory&) = delete;

  // The depth task: the inside after its `count`th record (1, 2, 3, … without gaps; a count not
  // after the last one is ignored).
  void record(std::uint64_t count, const Inside& inside);
  // The depth task: no more records will come (its channel ended, or it stopped).
  void close();

  enum class Status : std::uint8_t {
    Found,    // `inside` holds it
    Pending,  // not reached yet and the depth task may still reach it
    Lost,     // dropped from the history, or never to come
  };
  struct Lookup {
    Status status = Status::Lost;
    Inside inside;

    friend bool operator==(const Lookup&, const Lookup&) = default;
  };

  [[nodiscard]] Lookup find(std::uint64_t count) const;

  // `find`, waiting while it is pending, until `deadline` at the latest (then it answers
  // Pending). Woken through `bell` (the caller's task's doorbell) by the record that reaches
  // `count` and by `close`, never by polling. Cancellable.
  boost::asio::awaitable<Lookup> wait_for(std::uint64_t count,
                                          runtime::SteadyClock::time_point deadline,
                                          runtime::Doorbell& bell);

 private:
  // Under `mutex_`.
  [[nodiscard]] Lookup find_locked(std::uint64_t count) const;
  void stop_waiting();

  struct Slot {
    double bid;  // NaN: none
    double ask;
  };

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;  // count % size
  std::uint64_t reached_ = 0;
  bool closed_ = false;
  std::shared_ptr<runtime::detail::Bell> waiter_;  // rung once `reached_` gets to `wanted_`
  std::uint64_t wanted_ = 0;
};

}  // namespace ladderline::aggressor
