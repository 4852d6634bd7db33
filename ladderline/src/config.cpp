/*
 * Turns the command line into one of three results: filled options, the help text or the version
 * text. declare() binds the options to fields of `args` and to two local strings, parse_args()
 * lets CLI11 write through those bindings and then picks the result. The symbol and the API key
 * pass through the locals so that their fields are set only when the option was really given. A
 * command line that does not parse gives default options instead of an error.
 */
#include "ladderline/config.hpp"

#include <CLI/CLI.hpp>

#include "ladderline/version.hpp"

namespace ladderline::config {
namespace {

// CLI11 reads an unsigned machine word with strtoull, which wraps "-1" around silently.
const CLI::Validator kUnsignedText(
    [](const std::string& text) {
      // CLI11 takes an empty result as a pass and other text as the error. Just the first
      // character is judged, so "-1" is refused here while "abc" passes and is left to the number
      // conversion.
      return !text.empty() && text.front() != '-' ? std::string() : "not a non-negative number";
    },
    "", "unsigned");

// Binds every option of `args` to `app`, in the order of the help listing.
void declare(CLI::App& app, Args& args, std::string& symbol, std::string& api_key) {
  app.add_option("SYMBOL", symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  // capture_default_str() copies the bound field's value as it is at this moment, so `args` must
  // still hold its defaults when declare() runs.
  app.add_option("--host", args.host, "IBKR host")->type_name("HOST")->capture_default_str();
  app.add_option("--port", args.port, "IBKR port")->type_name("PORT")->capture_default_str();
  app.add_option("--client-id", args.client_id, "IBKR client ID")
      ->type_name("CLIENT_ID")
      ->capture_default_str();
  app.add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS")
      ->capture_default_str();
  app.add_option("--depth", args.depth,
                 "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->capture_default_str()
      ->check(kUnsignedText);
  app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
  app.add_flag("--chart", args.chart, "Enable price chart on startup");
  app.add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")
      ->type_name("REMOTE")
      ->capture_default_str();
  app.add_option("--api-key", api_key,
                 "API key for tidewell-api WebSocket endpoints (LULD and remote L2) Can also "
                 "embed in the URL as ?api_key=<key>")
      ->type_name("API_KEY");
  app.add_flag("--direct", args.direct,
               "Connect directly to IBKR TWS/Gateway instead of via the tidewell-api relay. Use "
               "this when the relay is unavailable");
  app.add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL")
      ->capture_default_str();
  app.add_option("--protocol", args.protocol,
                 R"(Transport protocol: "ws" (WebSocket), "quic", or "direct" (IBKR))")
      ->type_name("PROTOCOL")
      ->capture_default_str();
  app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->capture_default_str();
  app.add_option("--log-file", args.log_file, "Log file path")
      ->type_name("LOG_FILE")
      ->capture_default_str();
}

}  // namespace

std::variant<Args, HelpRequested, VersionRequested> parse_args(int argc, const char* const* argv) {
  Args args;
  std::string symbol;
  std::string api_key;
  bool version_requested = false;
  // `app` keeps references to the locals above, so they must stay alive until parsing is done.
  CLI::App app{"Level II market depth viewer", "ladderline"};
  // Listed beside --help, the other option that only prints.
  app.add_flag("--version", version_requested, "Print the version and exit");
  declare(app, args, symbol, api_key);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so this handler has to come first or --help would end in
    // default options.
    return HelpRequested{app.help()};
  } catch (const CLI::ParseError&) {
    // A failed conversion may have left garbage in a bound field: start from scratch.
    return Args{};
  }
  if (version_requested) return VersionRequested{version::describe("ladderline") + "\n"};
  // count() tells an option that was left out from one given as an empty text, which the string
  // alone cannot show.
  if (app.count("SYMBOL") > 0) args.symbol = std::move(symbol);
  if (app.count("--api-key") > 0) args.api_key = std::move(api_key);
  return args;
}

}  // namespace ladderline::config
