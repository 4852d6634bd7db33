// A hostile relay on purpose: floods, oversized messages and log-forging texts that a real relay
// never sends but a broken or malicious one could, to show that the viewer stays within bounded
// memory and keeps answering. Each attack is followed by a calm, recognisable phase (trades at a
// marker price) so that a test can see the viewer recover.
//
// The builders append complete MessagePack data messages; the driver (drivers.cpp) sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ladderline::relay_sim {

enum class Attack {
  kNone,
  kTradeFlood,
  kBookBlowUp,
  kHugeText,
  kHugeSnapshot,
  kLogInjection,
};

struct AttackInfo {
  Attack attack;
  std::string_view name;
  std::string_view help;
};

// Every attack, in the order --help lists them.
[[nodiscard]] std::span<const AttackInfo> attack_table();
[[nodiscard]] std::optional<Attack> attack_named(std::string_view name);
[[nodiscard]] std::string_view attack_name(Attack attack);

struct AttackOptions {
  Attack attack = Attack::kNone;
  std::uint64_t trades = 3'000'000;                        // trade flood
  std::uint64_t inserts = 200'000;                         // book blow-up: distinct positions
  std::chrono::milliseconds tick_for{20'000};              // book blow-up: small updates afterwards
  std::chrono::milliseconds tick_every{100};               //   one every this long
  std::uint64_t text_bytes = std::uint64_t{16} << 20;      // huge text: each frame
  std::uint64_t texts = 3;                                 //   this many
  std::uint64_t snapshot_bytes = std::uint64_t{16} << 20;  // huge snapshot: about this size
  double marker_price = 42.42;
  std::chrono::milliseconds marker_every{250};
  // Shared by every connection of the process: only the first one that subscribes is attacked,
  // so that a viewer that reconnects (after the log-forging close, or after dropping a
  // connection it could not handle) meets the calm phase.
  std::shared_ptr<std::atomic<bool>> spent = std::make_shared<std::atomic<bool>>(false);
};

// The price every attack's depth rows and trades sit at (the marker is elsewhere).
inline constexpr double kAttackPrice = 100.00;

// Control characters a log must never take in raw: a line break that forges a well-formed
// log line after it, and terminal escapes (clear screen, colour, bell).
inline constexpr std::string_view kForgedLogText =
    "\r\n2000-01-01T00:00:00.000000Z [info] FORGED log line\x1b[2J\x1b[31m red\x1b[0m\x07";

void attack_trade(std::string& out, std::uint64_t seq, std::string_view symbol, double price,
                  std::int64_t size, std::string_view time, std::string_view exchange);
void attack_depth(std::string& out, std::uint64_t seq, std::string_view symbol, int position,
                  int operation, bool bid, double price, std::int64_t size,
                  std::string_view exchange);
void attack_depth_status(std::string& out, std::uint64_t seq, std::string_view symbol,
                         std::string_view message);
// A snapshot of about `bytes` bytes made of the smallest rows the format allows (5 bytes each:
// [position, "", price, size] with one-byte integers, all on the ask side); answers the row count.
std::uint64_t huge_snapshot(std::string& out, std::uint64_t seq, std::string_view symbol,
                            std::uint64_t bytes);
// A small well-formed book of five rows a side around `marker_price`.
void marker_snapshot(std::string& out, std::uint64_t seq, std::string_view symbol,
                     double marker_price);

}  // namespace ladderline::relay_sim
