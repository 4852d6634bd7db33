// The commands the page invokes, routed by name through one table.
//
// The router reads the page's message, then checks the command name and the page's arguments
// (present, right JSON type) before any handler runs; those rejections are the router's own
// texts. Handlers return their JSON result as text, or the one-line error text the page receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "shell/page_commands.hpp"

namespace ladderline::gui {

using CommandResult = CommandReply;  // JSON text or error text

struct CommandContext {
  AppHandle app;
  std::shared_ptr<AppState> state;
  std::string window;  // label of the invoking window
  // When the page asked, among all its commands: invocations run at once and in no set order,
  // so commands whose order matters (connect, disconnect) compare this instead.
  std::uint64_t order = 0;
};

enum class ArgType { String, Bool, UnsignedInteger };

struct ArgSpec {
  std::string_view name;  // as the page writes it (lower camel case)
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  boost::asio::awaitable<CommandResult> (*handler)(CommandContext, nlohmann::json);
};

// The ten commands, in the order the page's API lists them, then those added beside them.
std::span<const CommandSpec> command_table();

class CommandRouter {
 public:
  explicit CommandRouter(AppHandle app) : app_(app) {}

  // The managed state; set once by the setup hook before the first invocation.
  void manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }
  const std::shared_ptr<AppState>& state() const { return state_; }

  // Runs on the runtime. `args` is the page's argument object (anything else is rejected).
  // The request's order is taken when `invoke` is called, not when the command starts.
  boost::asio::awaitable<CommandResult> invoke(std::string name, nlohmann::json args,
                                               std::string window);

  // The shell's command sink: reads the page's message (`{"cmd": name, "args": …}`), runs the
  // command on a strand of its own and replies with its result; a command that throws is
  // answered with the failure's text. Never blocks; replies exactly once, from the runtime or,
  // for a malformed message, at once.
  void dispatch(std::string window, std::string message, ReplyFn reply);

 private:
  boost::asio::awaitable<CommandResult> run(std::string name, nlohmann::json args,
                                            std::string window, std::uint64_t order);

  AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::atomic<std::uint64_t> last_order_{0};
};

}  // namespace ladderline::gui
