// The consumer tasks of one connection: each drains one channel and turns its records into
// events for the page (or stored figures). All share one loop shape: a pending stop wins over
// queued records, and queued records win over the depth task's clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "ladderline/ws_client.hpp"

namespace ladderline::gui {

inline constexpr std::chrono::milliseconds kDepthTickPeriod{100};
// The page's data age reads in tenths of a second: a few looks a second keep it honest.
inline constexpr std::chrono::milliseconds kHealthTickPeriod{250};

// Applies every depth record to the book; at most every 100 ms, when the book changed or the
// depth did, emits one "depth-update" and right after it the "volume-at-price" of its levels
// (alone, for the levels last sent, when only the traded volume changed). Reports the end of its
// channel to the page. Writes the inside after each record into the connection's inside history
// (when one is stored) and closes it when it ends.
boost::asio::awaitable<void> ws_depth_background(AppHandle app, std::shared_ptr<AppState> state,
                                                 runtime::Receiver<book::DepthUpdate> records,
                                                 runtime::StopReceiver stop);

// Emits each trade as a "trade-update" and, right after it, its "trade-detail": the aggressor
// judged against the inside when the trade arrived (read from the connection's inside history,
// waiting for the depth task at most `InsideHistory::kWaitBound`; unknown without one). A trade
// with a known aggressor counts in the connection's volume at price.
boost::asio::awaitable<void> ws_trades_background(AppHandle app, std::shared_ptr<AppState> state,
                                                  runtime::Receiver<ibkr::TradeUpdate> records,
                                                  runtime::StopReceiver stop);

boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                                    runtime::Receiver<ws_client::RtVolume> records,
                                                    runtime::StopReceiver stop);

boost::asio::awaitable<void> ws_status_background(AppHandle app,
                                                  runtime::Receiver<ws_client::DepthStatus> records,
                                                  runtime::StopReceiver stop);

boost::asio::awaitable<void> ws_info_background(
    AppHandle app, std::shared_ptr<AppState> state,
    runtime::Receiver<ws_client::CompanyInfoRecord> records, runtime::StopReceiver stop);

boost::asio::awaitable<void> luld_multiplexed_background(AppHandle app,
                                                         std::shared_ptr<AppState> state,
                                                         std::string symbol,
                                                         runtime::Receiver<luld::LuldUpdate> records,
                                                         runtime::StopReceiver stop);

// Whether the page, which got `shown` `since_shown` ago, now shows something other than `now`.
// The page advances the data age and the silence by itself between events, so only news
// counts: another state, reason, countdown or count, or data (or a sound) that made an age
// start again. Ages are shown in tenths of a second under 10 s, whole seconds under 2 min and
// minutes above; the silence only while stale. Each event costs the web view a few
// milliseconds of CPU, so one that would change nothing on screen is not sent.
[[nodiscard]] bool shown_differently(const feed_health::Health& now,
                                     const feed_health::Health& shown,
                                     std::chrono::milliseconds since_shown);

boost::asio::awaitable<void> feed_health_background(AppHandle app,
                                                    std::shared_ptr<feed_health::FeedHealth> health,
                                                    runtime::StopReceiver stop);

}  // namespace ladderline::gui
