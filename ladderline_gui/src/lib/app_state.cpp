/*
 * Turns the parsed command line and the optional saved settings into the start-up values, then
 * seeds the shared state from them.
 */
#include "app_state.hpp"

namespace ladderline::gui {

AppSettings merge_settings(const config::Args& args, const std::optional<SavedSettings>& saved) {
  const SavedSettings none;
  // Both operands are const lvalues, so this binds without a copy; `none` must outlive `s`.
  const SavedSettings& s = saved ? *saved : none;
  // The key stays optional: with neither source set it remains absent, not "".
  return AppSettings{
      .remote = s.remote.value_or(args.remote),
      .api_key = s.api_key ? s.api_key : args.api_key,
      .protocol = s.protocol.value_or(args.protocol),
      .quic_url = s.quic_url.value_or(args.quic_url),
  };
}

StartupValues startup_values(const config::Args& args, const std::optional<SavedSettings>& saved) {
  return StartupValues{
      .settings = merge_settings(args, saved),
      .symbol = args.symbol,
      .depth = args.depth,
      .ibkr_rows = args.ibkr_rows,
      .luld_enabled = args.luld_enabled,
      .chart_enabled = args.chart,
  };
}

// `startup.symbol` is not stored here, so the state begins disconnected with no symbol.
AppState::AppState(const StartupValues& startup)
    : ibkr_rows(startup.ibkr_rows),
      depth(startup.depth),
      luld_enabled(startup.luld_enabled),
      chart_enabled(startup.chart_enabled),
      settings(startup.settings) {}

}  // namespace ladderline::gui
