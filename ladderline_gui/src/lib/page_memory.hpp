// The latest of everything the page draws, so that a page that loads or reloads gets the whole
// current picture and not only what happens after its listeners exist.
//
// `PageMemory` stands between the backend and the real shell: every event passes through it,
// is remembered (the latest of each kind, and the last `kTapeRows` trades with their details)
// and forwarded in the same order. `emit_page_state` sends one "page-state" event with all of it
// through the same ordered path, so every event the page receives after it is newer than what it
// carries:
//   {"depth_update": payload|null, "volume_at_price": payload|null (the one that followed it),
//    "trades": [payload, …] (oldest first),
//    "trade_details": [payload|null, …] (each trade's "trade-detail", parallel to "trades"),
//    "company_info": payload|null, "depth_status": text|null, "luld_connection": payload|null,
//    "luld_update": payload|null, "feed_health": payload|null, "luld_enabled": bool,
//    "chart_enabled": bool}
// A connect tells it to forget the previous symbol's book, volume at price, trades, company line,
// depth status and band.
//
// Thread-safe: emit may be called from any runtime thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/event_queue.hpp"
#include "shell/shell.hpp"

namespace ladderline::gui {

// The tape's length on the page.
inline constexpr std::size_t kTapeRows = 200;

// What may wait for a busy page is bounded by what the page would show:
//   - trades keep their order, but only the newest `kTapeRows` wait: the tape shows no more,
//     and the statistics are the backend's, counted from every trade;
//   - state-like events (the book and its volume at price, depth status, company line, LULD
//     band, feed health) keep only their newest payload;
//   - the rest (connection status, LULD connection, page state) follow user actions and
//     reconnect delays, never the data rate, and all wait.
[[nodiscard]] EventPacing page_event_pacing();

class PageMemory final : public Shell {
 public:
  explicit PageMemory(Shell& inner) : inner_(inner) {}

  void emit(std::string_view event, std::string payload) override;
  boost::asio::awaitable<WindowResult> set_title(std::string label, std::string title) override;
  boost::asio::awaitable<WindowResult> set_always_on_top(std::string label, bool enabled) override;
  boost::asio::awaitable<WindowResult> close_window(std::string label) override;

  // `luld_enabled`: the LULD setting in force, which no event carries. `chart_enabled`: the
  // price chart was asked for on the command line, so the page shows it from the start.
  void emit_page_state(bool luld_enabled, bool chart_enabled);

  // A connect of a symbol (the same one again included), before its "connection-status". The
  // LULD connection and the feed health stay: their own events keep them current.
  void forget_symbol();

 private:
  std::string page_state_json(bool luld_enabled, bool chart_enabled) const;

  Shell& inner_;
  // Held while forwarding: the order things are remembered in is the order the page gets them.
  mutable std::mutex mutex_;
  std::optional<std::string> depth_update_;
  std::optional<std::string> volume_at_price_;
  struct Trade {
    std::string row;                    // its "trade-update"
    std::optional<std::string> detail;  // its "trade-detail", once it has come
  };
  std::deque<Trade> trades_;  // oldest first
  std::optional<std::string> company_info_;
  std::optional<std::string> depth_status_;
  std::optional<std::string> luld_connection_;
  std::optional<std::string> luld_update_;
  std::optional<std::string> feed_health_;
};

}  // namespace ladderline::gui
