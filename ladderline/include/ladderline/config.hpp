// Command-line options of the `ladderline` program.
//
// Parsing never fails: a help or version request yields the text to print, and any other parse
// error yields a fresh `Args` with every default (the valid options of that command line are
// lost too, on purpose: a half-applied command line is worse than none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ladderline::config {

inline constexpr const char* kDefaultRemote = "wss://api.tidewell.example/api/ws/l2";
inline constexpr const char* kDefaultQuicUrl = "quic://api.tidewell.example:4433";
inline constexpr const char* kDefaultGatewayHost = "127.0.0.1";

// Fields in the order of the help listing. The broker-gateway fields (host, port, client_id,
// direct) and the log fields are accepted for compatibility and unused by the GUI; `chart`
// shows the page's price chart from the start.
struct Args {
  std::optional<std::string> symbol;
  std::string host = kDefaultGatewayHost;
  std::uint16_t port = 30401;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::size_t depth = 15;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = kDefaultRemote;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = kDefaultQuicUrl;
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = "/tmp/ladderline-tui.log";

  friend bool operator==(const Args&, const Args&) = default;
};

struct HelpRequested {
  std::string text;
};

// `--version`: "ladderline 0.1.0 (git 9657d2e)" and a newline.
struct VersionRequested {
  std::string text;
};

// `argv[0]` is the program name and is skipped.
[[nodiscard]] std::variant<Args, HelpRequested, VersionRequested> parse_args(
    int argc, const char* const* argv);

}  // namespace ladderline::config
