#include "commands.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "controller.hpp"
#include "ladderline/log.hpp"
#include "page_memory.hpp"
#include "view_preferences.hpp"

namespace ladderline::gui {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::size_t kMinDepth = 10;
// Palette and ladder names are a word or two; a longer echo would only carry whatever the page
// was sent.
constexpr std::size_t kMaxEchoedPaletteBytes = 40;
const std::string kNull = "null";
const std::string kNoViewPreferences = "no view preferences are kept";

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::UnsignedInteger: return "a non-negative integer";
  }
  return "";
}

bool has_type(const json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Bool: return value.is_boolean();
    case ArgType::UnsignedInteger:
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  }
  return false;
}

std::size_t as_depth(const json& value) {
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

asio::awaitable<CommandResult> connect_symbol(CommandContext& ctx, std::string symbol,
                                              std::uint64_t order) {
  auto connected = co_await connect_inner(ctx.app, ctx.state, std::move(symbol), order);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return kNull;
}

// Reconnects the current symbol when connected, so changed settings take effect at once.
// Not a request of its own: it repeats the newest connect, and must not overtake one asked for
// before it that has yet to run. The order is read before the symbol, so that a connect
// finishing in between makes this one step aside rather than bring back the older symbol.
asio::awaitable<CommandResult> reconnect_if_connected(CommandContext& ctx) {
  const std::uint64_t order = ctx.state->newest_connect_request.load();
  auto symbol = co_await ctx.state->symbol.load();
  if (!symbol) co_return kNull;
  const bool connected = co_await ctx.state->connected.load();
  if (!connected) co_return kNull;
  co_return co_await connect_symbol(ctx, std::move(*symbol), order);
}

asio::awaitable<CommandResult> connect(CommandContext ctx, json args) {
  std::string symbol = normalise_symbol(args["symbol"].get<std::string>());
  if (symbol.empty()) co_return std::unexpected(std::string("Symbol cannot be empty"));
  co_await ctx.state->depth.store(std::max(as_depth(args["depth"]), kMinDepth));
  co_return co_await connect_symbol(ctx, std::move(symbol), ctx.order);
}

asio::awaitable<CommandResult> disconnect(CommandContext ctx, json) {
  // A connect asked for before this disconnect, still waiting for its turn, must not connect.
  note_connect_request(*ctx.state, ctx.order);
  co_await disconnect_inner(ctx.state);
  // The page must not keep showing the last feed state as if the book were still fed.
  if (const auto health = co_await ctx.state->feed_health.load()) {
    health->stopped_by_user();
    ctx.app.shell->emit(kFeedHealthEvent, to_json(health->evaluate(feed_health::Clock::now())));
  }
  ConnectionStatusPayload status;
  status.connected = false;
  status.symbol = co_await ctx.state->symbol.load();  // the last symbol: never cleared
  status.ibkr_rows = co_await ctx.state->ibkr_rows.load();
  ctx.app.shell->emit(kConnectionStatusEvent, to_json(status));
  (void)co_await ctx.app.shell->set_title(std::string(kMainWindow), std::string(kAppTitle));
  co_return kNull;
}

asio::awaitable<CommandResult> set_luld_enabled(CommandContext ctx, json args) {
  const bool enabled = args["enabled"].get<bool>();
  co_await ctx.state->luld_enabled.store(enabled);
  // A failed reconnect fails the command before the status event.
  auto reconnected = co_await reconnect_if_connected(ctx);
  if (!reconnected) co_return reconnected;
  if (!enabled) {
    LuldConnectionStatusPayload status;
    status.connected = false;
    ctx.app.shell->emit(kLuldConnectionStatusEvent, to_json(status));
  }
  co_return kNull;
}

asio::awaitable<CommandResult> set_depth(CommandContext ctx, json args) {
  co_await ctx.state->depth.store(std::max(as_depth(args["depth"]), kMinDepth));
  ctx.state->depth_changed.store(true);  // after the store: the depth task reads it next
  co_return kNull;
}

asio::awaitable<CommandResult> set_stats_visible(CommandContext ctx, json args) {
  co_await ctx.state->stats_visible.store(args["visible"].get<bool>());
  co_return kNull;
}

asio::awaitable<CommandResult> set_always_on_top(CommandContext ctx, json args) {
  const bool enabled = args["enabled"].get<bool>();
  co_await ctx.state->always_on_top.store(enabled);
  // The stored flag stays even when the window refuses.
  const auto done = co_await ctx.app.shell->set_always_on_top(ctx.window, enabled);
  if (!done) co_return std::unexpected(done.error());
  co_return kNull;
}

asio::awaitable<CommandResult> get_state(CommandContext ctx, json) {
  auto& s = *ctx.state;
  // All seven held together, taken in this order and released in reverse.
  auto symbol = co_await s.symbol.lock();
  auto connected = co_await s.connected.lock();
  auto depth = co_await s.depth.lock();
  auto ibkr_rows = co_await s.ibkr_rows.lock();
  auto company_info = co_await s.company_info.lock();
  auto stats_visible = co_await s.stats_visible.lock();
  auto always_on_top = co_await s.always_on_top.lock();
  std::string out = "{\"symbol\":";
  append_json_string_or_null(out, *symbol);
  out += ",\"connected\":";
  append_json_bool(out, *connected);
  out += ",\"depth\":";
  append_json_integer(out, *depth);
  out += ",\"ibkr_rows\":";
  append_json_integer(out, *ibkr_rows);
  out += ",\"company_info\":";
  append_json(out, *company_info);
  out += ",\"stats_visible\":";
  append_json_bool(out, *stats_visible);
  out += ",\"always_on_top\":";
  append_json_bool(out, *always_on_top);
  out += '}';
  co_return out;
}

asio::awaitable<CommandResult> get_settings(CommandContext ctx, json) {
  const AppSettings settings = co_await ctx.state->settings.load();
  std::string out = "{\"remote\":";
  append_json_string(out, settings.remote);
  out += ",\"api_key\":";
  append_json_string(out, settings.api_key.value_or(""));
  out += ",\"protocol\":";
  append_json_string(out, settings.protocol);
  out += ",\"quic_url\":";
  append_json_string(out, settings.quic_url);
  out += '}';
  co_return out;
}

asio::awaitable<CommandResult> save_settings(CommandContext ctx, json args) {
  std::string key = args["apiKey"].get<std::string>();
  AppSettings settings{
      .remote = args["remote"].get<std::string>(),
      .api_key = key.empty() ? std::nullopt : std::optional(std::move(key)),
      .protocol = args["protocol"].get<std::string>(),
      .quic_url = args["quicUrl"].get<std::string>(),
  };
  co_await ctx.state->settings.store(settings);
  // The settings stay in force in memory even when the file cannot be written.
  const auto saved = save_settings_file(SavedSettings{
      .remote = settings.remote,
      .api_key = settings.api_key,
      .protocol = settings.protocol,
      .quic_url = settings.quic_url,
  });
  if (!saved) co_return std::unexpected(saved.error());
  co_return co_await reconnect_if_connected(ctx);
}

// Beside the ten: the page asks for the whole current picture when it (re)loads; it arrives as
// the "page-state" event, in order with the other events.
asio::awaitable<CommandResult> request_page_state(CommandContext ctx, json) {
  if (ctx.app.page == nullptr) co_return std::unexpected(std::string("no page state is kept"));
  const bool luld_enabled = co_await ctx.state->luld_enabled.load();
  ctx.app.page->emit_page_state(luld_enabled, ctx.state->chart_enabled);
  co_return kNull;
}

// Beside the ten: the palette and the ladder layout are view preferences, kept in the
// view-preferences file.
asio::awaitable<CommandResult> get_view_preferences(CommandContext ctx, json) {
  if (ctx.app.view == nullptr) co_return std::unexpected(kNoViewPreferences);
  const ViewPreferences prefs = ctx.app.view->get();
  std::string out = "{\"palette\":";
  append_json_string(out, prefs.palette);
  out += ",\"ladder\":";
  append_json_string(out, prefs.ladder);
  out += ",\"large_trade\":";
  append_json_integer(out, prefs.large_trade);
  out += '}';
  co_return out;
}

// Stores one view preference known by name (`what`: "palette", "ladder") through `set`, which
// refuses a name the page does not know, and saves the file. As with the settings, the choice
// stays in force when the file cannot be written.
CommandResult store_view_choice(ViewPreferencesStore& view, std::string_view what,
                                const std::string& name,
                                bool (ViewPreferencesStore::*set)(std::string_view)) {
  if (!(view.*set)(name)) {
    return std::unexpected(
        fmt::format("unknown {} \"{}\"", what, log::peer_text(name, kMaxEchoedPaletteBytes)));
  }
  const auto saved = view.save();
  if (!saved) return std::unexpected(saved.error());
  return kNull;
}

asio::awaitable<CommandResult> set_palette(CommandContext ctx, json args) {
  if (ctx.app.view == nullptr) co_return std::unexpected(kNoViewPreferences);
  co_return store_view_choice(*ctx.app.view, "palette",
                              args["palette"].get_ref<const std::string&>(),
                              &ViewPreferencesStore::set_palette);
}

asio::awaitable<CommandResult> set_ladder(CommandContext ctx, json args) {
  if (ctx.app.view == nullptr) co_return std::unexpected(kNoViewPreferences);
  co_return store_view_choice(*ctx.app.view, "ladder", args["mode"].get_ref<const std::string&>(),
                              &ViewPreferencesStore::set_ladder);
}

// The tape's large-trade size in shares, 0 to turn the mark off.
asio::awaitable<CommandResult> set_large_trade(CommandContext ctx, json args) {
  if (ctx.app.view == nullptr) co_return std::unexpected(kNoViewPreferences);
  // The argument check let through any non-negative integer, up to 2^64 - 1.
  const auto size = args["size"].get<std::uint64_t>();
  if (size > std::uint64_t(kMaxLargeTradeSize) ||
      !ctx.app.view->set_large_trade(static_cast<std::int64_t>(size))) {
    co_return std::unexpected(
        fmt::format("large trade size must be at most {} shares", kMaxLargeTradeSize));
  }
  const auto saved = ctx.app.view->save();
  if (!saved) co_return std::unexpected(saved.error());
  co_return kNull;
}

asio::awaitable<CommandResult> close_window(CommandContext ctx, json) {
  const auto done = co_await ctx.app.shell->close_window(ctx.window);
  if (!done) co_return std::unexpected(done.error());
  co_return kNull;
}

constexpr std::array<ArgSpec, 2> kConnectArgs = {{{"symbol", ArgType::String},
                                                  {"depth", ArgType::UnsignedInteger}}};
constexpr std::array<ArgSpec, 1> kDepthArgs = {{{"depth", ArgType::UnsignedInteger}}};
constexpr std::array<ArgSpec, 1> kVisibleArgs = {{{"visible", ArgType::Bool}}};
constexpr std::array<ArgSpec, 1> kEnabledArgs = {{{"enabled", ArgType::Bool}}};
constexpr std::array<ArgSpec, 1> kPaletteArgs = {{{"palette", ArgType::String}}};
constexpr std::array<ArgSpec, 1> kLadderArgs = {{{"mode", ArgType::String}}};
constexpr std::array<ArgSpec, 1> kLargeTradeArgs = {{{"size", ArgType::UnsignedInteger}}};
constexpr std::array<ArgSpec, 4> kSaveArgs = {{{"remote", ArgType::String},
                                               {"apiKey", ArgType::String},
                                               {"protocol", ArgType::String},
                                               {"quicUrl", ArgType::String}}};

const std::array<CommandSpec, 15> kCommands = {{
    {"connect", kConnectArgs, connect},
    {"disconnect", {}, disconnect},
    {"set_depth", kDepthArgs, set_depth},
    {"set_stats_visible", kVisibleArgs, set_stats_visible},
    {"set_always_on_top", kEnabledArgs, set_always_on_top},
    {"set_luld_enabled", kEnabledArgs, set_luld_enabled},
    {"get_state", {}, get_state},
    {"get_settings", {}, get_settings},
    {"save_settings", kSaveArgs, save_settings},
    {"close_window", {}, close_window},
    {"request_page_state", {}, request_page_state},
    {"get_view_preferences", {}, get_view_preferences},
    {"set_palette", kPaletteArgs, set_palette},
    {"set_ladder", kLadderArgs, set_ladder},
    {"set_large_trade", kLargeTradeArgs, set_large_trade},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

asio::awaitable<CommandResult> CommandRouter::invoke(std::string name, json args,
                                                     std::string window) {
  // Not a coroutine itself: the order is taken now, in the order the page's messages came.
  return run(std::move(name), std::move(args), std::move(window), ++last_order_);
}

asio::awaitable<CommandResult> CommandRouter::run(std::string name, json args, std::string window,
                                                  std::uint64_t order) {
  const auto it = std::ranges::find(kCommands, name, &CommandSpec::name);
  if (it == kCommands.end()) co_return std::unexpected(fmt::format("unknown command `{}`", name));
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    co_return std::unexpected(
        fmt::format("invalid args for command `{}`: expected an object of named arguments", name));
  }
  for (const ArgSpec& arg : it->args) {
    const auto found = args.find(arg.name);
    if (found == args.end()) {
      co_return std::unexpected(
          fmt::format("command `{}` missing required argument `{}`", name, arg.name));
    }
    if (!has_type(*found, arg.type)) {
      co_return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected {}",
                                            arg.name, name, type_name(arg.type)));
    }
  }
  if (!state_) co_return std::unexpected(std::string("application state is not ready"));
  // Named, not a temporary: g++ 12 destroys an aggregate temporary twice when the full
  // expression holds a co_await.
  CommandContext context{app_, state_, std::move(window), order};
  co_return co_await it->handler(std::move(context), std::move(args));
}

void CommandRouter::dispatch(std::string window, std::string message, ReplyFn reply) {
  auto parsed = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply(std::unexpected(std::string("malformed command message")));
    return;
  }
  std::string name = parsed["cmd"].get<std::string>();
  json args = parsed.contains("args") ? std::move(parsed["args"]) : json();
  asio::co_spawn(
      asio::make_strand(app_.executor), invoke(std::move(name), std::move(args), std::move(window)),
      [reply = std::move(reply)](std::exception_ptr error, CommandResult result) mutable {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            result = std::unexpected(fmt::format("command failed: {}", e.what()));
          } catch (...) {
            result = std::unexpected(std::string("command failed"));
          }
        }
        reply(std::move(result));
      });
}

}  // namespace ladderline::gui
