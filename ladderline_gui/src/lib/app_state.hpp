// The one shared application state and the connection settings in force.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "events.hpp"
#include "ladderline/aggressor.hpp"
#include "ladderline/book.hpp"
#include "ladderline/config.hpp"
#include "ladderline/feed_health.hpp"
#include "ladderline/metrics.hpp"
#include "ladderline/runtime.hpp"
#include "ladderline/volume_at_price.hpp"
#include "settings_file.hpp"

namespace ladderline::gui {

struct AppSettings {
  std::string remote;
  std::optional<std::string> api_key;
  std::string protocol;  // "quic" selects QUIC; anything else WebSocket
  std::string quic_url;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A saved value (present and not null, even "") wins over the command line, field by field.
[[nodiscard]] AppSettings merge_settings(const config::Args& args,
                                         const std::optional<SavedSettings>& saved);

// What `run` hands to the setup hook.
struct StartupValues {
  AppSettings settings;
  std::optional<std::string> symbol;  // as given on the command line, not yet normalised
  std::size_t depth = 15;
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;
  bool chart_enabled = false;  // --chart: the page starts with its price chart shown
};

[[nodiscard]] StartupValues startup_values(const config::Args& args,
                                           const std::optional<SavedSettings>& saved);

// Shared by reference counting between the shell, the commands and the tasks. Every field
// has its own async lock and is held only for one short read or write; `get_state` is the
// one reader of several, in declaration order.
struct AppState {
  explicit AppState(const StartupValues& startup);

  runtime::Guarded<std::optional<std::string>> symbol;  // set by connects, never cleared
  runtime::Guarded<bool> connected{false};
  runtime::Guarded<std::optional<CompanyInfoPayload>> company_info;
  runtime::Guarded<std::int32_t> ibkr_rows;
  runtime::Guarded<std::size_t> depth;  // display rows per side
  runtime::Guarded<std::optional<runtime::StopSender>> shutdown_tx;  // the connection's
  runtime::Guarded<std::optional<runtime::TaskHandle>> depth_task;
  runtime::Guarded<std::optional<runtime::TaskHandle>> trades_task;
  runtime::Guarded<std::optional<runtime::TaskHandle>> rtvolume_task;
  runtime::Guarded<std::optional<runtime::TaskHandle>> info_task;
  runtime::Guarded<std::optional<runtime::TaskHandle>> status_task;
  runtime::Guarded<double> total_volume{0.0};
  runtime::Guarded<double> vwap{0.0};
  runtime::Guarded<bool> stats_visible{true};
  runtime::Guarded<bool> always_on_top{false};
  runtime::Guarded<bool> luld_enabled;
  const bool chart_enabled;  // never changes: the page's toggle stays on the page
  runtime::Guarded<bool> luld_connected{false};
  runtime::Guarded<std::optional<runtime::StopSender>> luld_shutdown_tx;
  runtime::Guarded<std::optional<runtime::TaskHandle>> luld_task;
  // How the current connection's feed is doing (none before the first connect), and the task
  // that tells the page.
  runtime::Guarded<std::shared_ptr<feed_health::FeedHealth>> feed_health;
  runtime::Guarded<std::optional<runtime::TaskHandle>> health_task;
  // The inside after each depth record of the current connection, for judging its trades (none
  // before the first connect): written by its depth task, read by its trade task.
  runtime::Guarded<std::shared_ptr<aggressor::InsideHistory>> inside_history;
  runtime::AsyncMutex connect_lock;  // serialises whole connects
  // The newest connect or disconnect the page asked for, by its request order (see
  // CommandContext::order). Connects reach `connect_lock` in no set order; one that finds a
  // newer request recorded here steps aside, so the last symbol asked for is the one shown.
  std::atomic<std::uint64_t> newest_connect_request{0};
  runtime::Guarded<AppSettings> settings;
  std::atomic<bool> depth_changed{false};  // raised by set_depth, consumed by the depth task
  // Raised by the real-time volume task when it stored a new total volume or VWAP, consumed by
  // the depth task: the figures travel in the depth-update, and a quiet book sends no other.
  std::atomic<bool> figures_changed{false};
  // Ticks the depth task has taken, emitting or not: what "nothing changed for N ticks" is
  // measured in, rather than in wall time.
  std::atomic<std::uint64_t> depth_ticks{0};
  // The analytics of the current connection: replaced at every connect; written only by the
  // depth task while it runs.
  runtime::Guarded<book::L2Book> book{book::L2Book("")};
  runtime::Guarded<metrics::MetricsTracker> metrics;
  // Shares traded per price by aggressor, this connection: replaced at every connect; written by
  // the trade task, read by the depth task, which sends it with the ladder.
  runtime::Guarded<volume_at_price::VolumeAtPrice> volume_at_price;
  std::atomic<bool> volume_changed{false};  // raised by the trade task, consumed by the depth task
};

}  // namespace ladderline::gui
