/*
 * Switches the program from one symbol's live data to another's. connect_inner stops what is
 * running, replaces the per-symbol state, starts a relay transport and spawns the tasks that read
 * its feeds. AppState ties the two ends together: connect_inner leaves stop senders and task
 * handles there, and disconnect_inner takes them out again. Order matters: old tasks must have
 * ended before the state is reset, and the page hears of the new symbol before the new tasks
 * start.
 */
#include "controller.hpp"

#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "events.hpp"
#include "ladderline/log.hpp"
#include "ladderline/utf8.hpp"
#include "page_memory.hpp"
#include "tasks.hpp"
#include "transports.hpp"

// g++ 12 destroys an aggregate or capturing-lambda temporary twice when it sits in a full
// expression with a co_await: such values are named first throughout this file.

namespace ladderline::gui {
namespace {

namespace asio = boost::asio;

spdlog::logger& logger() {
  return log::logger("ladderline_gui");
}

// Takes the handle out of its field (leaving none), aborts the task and waits for its end.
// The field stays locked meanwhile, so nobody starts a task in it under our feet.
asio::awaitable<void> abort_and_join(runtime::Guarded<std::optional<runtime::TaskHandle>>& field) {
  auto handle = co_await field.lock();
  if (!*handle) co_return;
  // Moving the handle out leaves the optional engaged, so the reset below is what makes the field
  // read as empty to the next caller.
  const runtime::TaskHandle task = std::move(**handle);
  handle->reset();
  task.abort();
  co_await task.join();
}

// Sends stop on the signal in `field` (taking it out) and drops it.
asio::awaitable<void> fire(runtime::Guarded<std::optional<runtime::StopSender>>& field) {
  std::optional<runtime::StopSender> none;
  // Swapping in an empty optional means a second call on the same field finds no sender and sends
  // nothing.
  auto sender = co_await field.exchange(std::move(none));
  if (sender) sender->send(true);
}

// U+0085 (next line) is a control character in Unicode, which GLib does not count as a space, so
// it is tested separately.
bool is_white_space(gunichar c) { return g_unichar_isspace(c) || c == 0x85; }

}  // namespace

// Text that is not valid UTF-8 gives the same empty result as blank text. The check must come
// first because the GLib calls below assume valid input. Example: " abc " becomes "ABC".
std::string normalise_symbol(std::string_view text) {
  if (!utf8::is_valid(text)) return {};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Steps back one whole character at a time, so `end` stays on a character boundary even after a
  // multi-byte space such as U+3000 (three bytes).
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !is_white_space(g_utf8_get_char(last))) break;
    end = last;
  }
  // The length is passed because the trimmed range has no terminator of its own. Upper-casing can
  // change the number of characters ("ß" becomes "SS"), so GLib returns a new buffer, which is
  // copied and then freed with g_free.
  gchar* upper = g_utf8_strup(begin, end - begin);
  std::string out(upper);
  g_free(upper);
  return out;
}

asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
  co_await fire(state->luld_shutdown_tx);
  co_await abort_and_join(state->luld_task);
  // Cleared after the join, so nothing the old task does can come after this store.
  co_await state->luld_connected.store(false);
  logger().info("LULD WS disconnected");
}

// Does not take connect_lock itself, since connect_inner already holds it when calling. With
// nothing running, the empty fields make each step a no-op. The figures are zeroed last, once the
// tasks have ended, so a late update cannot overwrite the zeros.
asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
  co_await fire(state->shutdown_tx);
  co_await abort_and_join(state->depth_task);
  co_await abort_and_join(state->trades_task);
  co_await abort_and_join(state->rtvolume_task);
  co_await abort_and_join(state->info_task);
  co_await abort_and_join(state->status_task);
  co_await abort_and_join(state->health_task);
  co_await stop_luld_task(state);
  co_await state->connected.store(false);
  co_await state->total_volume.store(0.0);
  co_await state->vwap.store(0.0);
}

// An atomic maximum: with 5 stored, order 7 replaces it and order 3 leaves it. A failed exchange
// reloads `newest`, so the loop compares again with the current value.
void note_connect_request(AppState& state, std::uint64_t order) {
  auto newest = state.newest_connect_request.load();
  while (newest < order && !state.newest_connect_request.compare_exchange_weak(newest, order)) {
  }
}

asio::awaitable<std::expected<void, std::string>> connect_inner(AppHandle app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string symbol,
                                                                std::uint64_t order) {
  auto connect_guard = co_await state->connect_lock.lock();
  // Tested under the lock, because a newer request may have been recorded while this one waited.
  // With 5 recorded, order 4 is skipped but 5 itself goes on, so a request recorded beforehand
  // does not block itself.
  if (state->newest_connect_request.load() > order) {
    logger().info("L2 GUI: connect to {} skipped: a newer request came first", symbol);
    co_return std::expected<void, std::string>{};
  }
  note_connect_request(*state, order);
  {
    // Exactly "quic" selects QUIC; "QUIC", "quic " or "direct" all mean WebSocket.
    const AppSettings settings = co_await state->settings.load();
    const bool quic = settings.protocol == "quic";
    // Refusing here, ahead of disconnect_inner, leaves the running subscription alone; only the
    // recorded order may have gone up.
    if (!(quic ? app.transports->quic : app.transports->websocket)) {
      co_return std::unexpected(fmt::format("no {} relay client is built into this program",
                                            quic ? "QUIC" : "WebSocket"));
    }
  }
  co_await disconnect_inner(state);

  // Cleared only after the old tasks have been joined, so a change flagged for the previous symbol
  // is not taken for one of the new symbol.
  state->depth_changed.store(false);
  state->figures_changed.store(false);
  {
    // Built before the lock is taken, so the lock covers only the move; the inner scope releases
    // it at once.
    book::L2Book fresh_book(symbol);
    auto book = co_await state->book.lock();
    *book = std::move(fresh_book);
  }
  {
    metrics::MetricsTracker fresh_tracker;
    auto tracker = co_await state->metrics.lock();
    *tracker = std::move(fresh_tracker);
  }
  {
    volume_at_price::VolumeAtPrice fresh_volume;
    auto volume = co_await state->volume_at_price.lock();
    *volume = std::move(fresh_volume);
  }
  state->volume_changed.store(false);
  co_await state->symbol.store(std::optional<std::string>(symbol));
  co_await state->company_info.store(std::nullopt);

  const AppSettings settings = co_await state->settings.load();

  // One sender serves the transport and every task except the LULD one, so a single send from
  // disconnect_inner reaches them all.
  auto [stop_sender, stop_receiver] = runtime::make_stop_signal();
  {
    auto field = co_await state->shutdown_tx.lock();
    *field = std::move(stop_sender);  // an older sender still there is dropped
  }
  const bool luld_enabled = co_await state->luld_enabled.load();

  auto feeds = ws_client::make_feeds();
  // A new object for each connect. The old transport is signalled to stop but not awaited, so its
  // request must not share this one.
  auto health = std::make_shared<feed_health::FeedHealth>();
  co_await state->feed_health.store(health);
  co_await state->inside_history.store(std::make_shared<aggressor::InsideHistory>());
  TransportRequest request{
      .symbol = symbol,
      .url = {},
      .api_key = settings.api_key,
      .subscribe_luld = luld_enabled,
      .shutdown = stop_receiver,
      .connected = std::make_shared<std::atomic<bool>>(false),
      .feeds = std::move(feeds.senders),
      .health = health,
  };
  if (settings.protocol == "quic") {
    logger().info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
    request.url = settings.quic_url;
    app.transports->quic(app.pipeline_executor(), std::move(request));
  } else {
    // The WebSocket address is composed from two settings, while quic_url is used unchanged.
    request.url = compose_ws_url(settings.remote, settings.api_key);
    app.transports->websocket(app.pipeline_executor(), std::move(request));
  }

  // Set as soon as the transport has been started, without waiting for its link; request.connected
  // is a separate flag.
  co_await state->connected.store(true);
  ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = symbol;
  status.ibkr_rows = co_await state->ibkr_rows.load();
  status.protocol = settings.protocol;
  // What the page remembers belongs to the previous symbol; its tasks are gone, so nothing of
  // it can follow.
  if (app.page != nullptr) app.page->forget_symbol();
  // Nothing reads the feeds until the tasks below are spawned, so this event goes out ahead of
  // their first data.
  app.shell->emit(kConnectionStatusEvent, to_json(status));
  // A missing window or a refused title changes nothing here.
  (void)co_await app.shell->set_title(std::string(kMainWindow), symbol + kTitleSuffix);

  auto& rx = feeds.receivers;
  {
    auto task = ws_depth_background(app, state, std::move(rx.depth), stop_receiver);
    // Runs on the pipeline executor, as the transport does; the other tasks use app.executor.
    auto handle = runtime::spawn(app.pipeline_executor(), std::move(task), "ws_depth_background");
    // Kept so that disconnect_inner can abort and join the task; a handle left out of AppState
    // would let its task outlive the symbol.
    co_await state->depth_task.store(std::optional(std::move(handle)));
  }
  {
    auto task = ws_trades_background(app, state, std::move(rx.trade), stop_receiver);
    auto handle = runtime::spawn(app.executor, std::move(task), "ws_trades_background");
    co_await state->trades_task.store(std::optional(std::move(handle)));
  }
  {
    auto task = ws_rtvolume_background(state, std::move(rx.rt_volume), stop_receiver);
    auto handle = runtime::spawn(app.executor, std::move(task), "ws_rtvolume_background");
    co_await state->rtvolume_task.store(std::optional(std::move(handle)));
  }
  {
    auto task = ws_info_background(app, state, std::move(rx.company_info), stop_receiver);
    auto handle = runtime::spawn(app.executor, std::move(task), "ws_info_background");
    co_await state->info_task.store(std::optional(std::move(handle)));
  }
  {
    auto task = ws_status_background(app, std::move(rx.depth_status), stop_receiver);
    auto handle = runtime::spawn(app.executor, std::move(task), "ws_status_background");
    co_await state->status_task.store(std::optional(std::move(handle)));
  }

  {
    auto task = feed_health_background(app, health, stop_receiver);
    auto handle = runtime::spawn(app.executor, std::move(task), "feed_health_background");
    co_await state->health_task.store(std::optional(std::move(handle)));
  }

  // A pair of its own lets stop_luld_task end the LULD task while the rest keeps running. The task
  // is spawned even when luld_enabled is false; that setting only decides subscribe_luld in the
  // request.
  auto [luld_sender, luld_receiver] = runtime::make_stop_signal();
  {
    auto field = co_await state->luld_shutdown_tx.lock();
    *field = std::move(luld_sender);
  }
  {
    auto task = luld_multiplexed_background(app, state, symbol, std::move(rx.luld),
                                            std::move(luld_receiver));
    auto handle = runtime::spawn(app.executor, std::move(task), "luld_multiplexed_background");
    co_await state->luld_task.store(std::optional(std::move(handle)));
  }
  // Success means the transport and tasks were started, not that the relay has answered.
  co_return std::expected<void, std::string>{};
}

void start_startup_connection(AppHandle app, std::shared_ptr<AppState> state,
                              const std::optional<std::string>& symbol) {
  if (!symbol) return;
  std::string normalised = normalise_symbol(*symbol);
  if (normalised.empty()) return;
  // The lambda captures nothing: parameters are kept in the coroutine's own frame, whereas
  // captures would vanish with the lambda object when this function returns.
  auto task = [](AppHandle app, std::shared_ptr<AppState> state,
                 std::string symbol) -> asio::awaitable<void> {
    // Order 0 gives way to any request the page has already recorded. Nobody awaits this task, so
    // the log is the only place a failure shows.
    const auto connected = co_await connect_inner(app, std::move(state), std::move(symbol), 0);
    if (!connected) logger().error("Auto-connect failed: {}", connected.error());
  };
  runtime::spawn_detached(app.executor, task(app, std::move(state), std::move(normalised)),
                          "startup connection");
}

}  // namespace ladderline::gui
