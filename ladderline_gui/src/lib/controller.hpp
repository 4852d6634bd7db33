// Starting and stopping the subscription of one symbol.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_handle.hpp"
#include "app_state.hpp"

namespace ladderline::gui {

inline constexpr const char* kTitleSuffix = " \u2014 Depthboard";

// Tears down any previous connection, then starts the transport and the six consumer tasks
// for `symbol` (already upper case and non-empty). Holds `connect_lock` for its whole run, so
// connects never interleave. Fails only when no relay client for the chosen protocol is
// built in (checked before anything changes).
// `order` is when the page asked (CommandContext::order; 0: before the page could ask). A connect
// that gets the lock after a newer request was recorded does nothing and succeeds: the newer
// one decides what is shown.
boost::asio::awaitable<std::expected<void, std::string>> connect_inner(
    AppHandle app, std::shared_ptr<AppState> state, std::string symbol, std::uint64_t order);

// Records a connect or disconnect the page asked for as its `order`-th command, unless a newer
// one is already recorded.
void note_connect_request(AppState& state, std::uint64_t order);

// Stops the transport (stop signal) and the tasks (abort and await); clears `connected` and
// the volume figures. Emits nothing. Never fails.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

// The LULD part of `disconnect_inner`.
boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

// Trimmed and upper-cased (Unicode); empty when nothing is left.
std::string normalise_symbol(std::string_view text);

// The start-up connection of a symbol named on the command line: spawned, not awaited.
void start_startup_connection(AppHandle app, std::shared_ptr<AppState> state,
                              const std::optional<std::string>& symbol);

}  // namespace ladderline::gui
