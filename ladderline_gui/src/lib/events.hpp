// The events the backend emits to the page: names, payload records and their exact JSON text.
//
// JSON rules for every payload: keys in declaration order; a float that is not finite and an
// absent optional are null; integers are JSON integers; a float is the shortest text that reads
// back as the same double, and always looks like a float (1000.0, 1e+21, never 1000); strings
// are escaped, and bytes that are not valid UTF-8 become U+FFFD so the page always receives
// valid JSON whatever the relay sent.
//
// Each payload has `to_json` (a fresh string) and `append_json` (appends to a caller's string,
// for reusing one buffer between ticks and for embedding a payload in a larger object, e.g. the
// company description in `get_state`). The `append_json_*` primitives write single values by
// the same rules. All functions are pure and thread-safe.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ladderline/aggressor.hpp"
#include "ladderline/book.hpp"
#include "ladderline/feed_health.hpp"
#include "ladderline/volume_at_price.hpp"

namespace ladderline::gui {

inline constexpr std::string_view kDepthUpdateEvent = "depth-update";
inline constexpr std::string_view kConnectionStatusEvent = "connection-status";
inline constexpr std::string_view kTradeUpdateEvent = "trade-update";
inline constexpr std::string_view kCompanyInfoEvent = "company-info";
inline constexpr std::string_view kDepthStatusEvent = "depth-status";
inline constexpr std::string_view kLuldConnectionStatusEvent = "luld-connection-status";
inline constexpr std::string_view kLuldUpdateEvent = "luld-update";

// Beside the seven: how the feed is doing ("feed-health", a `feed_health::Health`), and the
// whole current picture for a page that has just loaded ("page-state", see page_memory.hpp).
inline constexpr std::string_view kFeedHealthEvent = "feed-health";
inline constexpr std::string_view kPageStateEvent = "page-state";
// Who was aggressive in a trade and when it arrived ("trade-detail"): sent right after the
// "trade-update" it belongs to, which keeps its payload exactly.
inline constexpr std::string_view kTradeDetailEvent = "trade-detail";
// Shares traded at each price of a "depth-update" since the connection began ("volume-at-price"):
// sent right after it.
inline constexpr std::string_view kVolumeAtPriceEvent = "volume-at-price";

// "depth-update": the aggregated ladder and the order-flow statistics of one tick.
struct DepthUpdatePayload {
  std::vector<book::AggregatedLevel> bids;  // highest price first
  std::vector<book::AggregatedLevel> asks;  // lowest price first
  std::optional<double> spread;             // best ask − best bid when both exist
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

// "connection-status".
struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
  std::optional<std::string> protocol;  // the protocol setting on connect, none on disconnect
};

// "trade-update": one trade record, field by field.
struct TradeUpdatePayload {
  std::string time;  // the relay's text, unchanged
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // may be empty (written as "", not null)
};

// "trade-detail": {"aggressor":"buy"|"sell"|"unknown","received_ms":N}.
struct TradeDetailPayload {
  aggressor::Aggressor aggressor = aggressor::Aggressor::Unknown;
  std::int64_t received_ms = 0;  // system clock, ms since the epoch
};

// "volume-at-price": {"update_count":N,"bids":[[lifted,hit],…],"asks":[[lifted,hit],…]}, parallel
// to the bids and asks of the "depth-update" with that update count, which it follows (a page
// that missed that one can tell). Shares of trades whose aggressor is unknown count in neither.
struct VolumeAtPricePayload {
  std::uint64_t update_count = 0;
  std::vector<volume_at_price::Traded> bids;
  std::vector<volume_at_price::Traded> asks;
};

// "company-info"; also the stored description that `get_state` reports.
struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const CompanyInfoPayload&, const CompanyInfoPayload&) = default;
};

// "luld-connection-status".
struct LuldConnectionStatusPayload {
  bool connected = false;
};

// "luld-update".
struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;  // always none: the relay's record carries none
};

[[nodiscard]] std::string to_json(const DepthUpdatePayload& payload);
[[nodiscard]] std::string to_json(const ConnectionStatusPayload& payload);
[[nodiscard]] std::string to_json(const TradeUpdatePayload& payload);
[[nodiscard]] std::string to_json(const TradeDetailPayload& payload);
[[nodiscard]] std::string to_json(const VolumeAtPricePayload& payload);
[[nodiscard]] std::string to_json(const CompanyInfoPayload& payload);
[[nodiscard]] std::string to_json(const LuldConnectionStatusPayload& payload);
[[nodiscard]] std::string to_json(const LuldUpdatePayload& payload);
// "depth-status": the status text itself as a JSON string.
[[nodiscard]] std::string depth_status_json(std::string_view text);
// "feed-health": {"state","reason" (null when none),"attempt","retry_in_s","data_age_ms",
// "silent_ms","missed","session"}.
[[nodiscard]] std::string to_json(const feed_health::Health& health);

void append_json(std::string& out, const DepthUpdatePayload& payload);
void append_json(std::string& out, const ConnectionStatusPayload& payload);
void append_json(std::string& out, const TradeUpdatePayload& payload);
void append_json(std::string& out, const TradeDetailPayload& payload);
void append_json(std::string& out, const VolumeAtPricePayload& payload);
void append_json(std::string& out, const CompanyInfoPayload& payload);
// null when absent (the `company_info` member of `get_state`'s result).
void append_json(std::string& out, const std::optional<CompanyInfoPayload>& payload);
void append_json(std::string& out, const LuldConnectionStatusPayload& payload);
void append_json(std::string& out, const LuldUpdatePayload& payload);
void append_json(std::string& out, const feed_health::Health& health);
// {"price":…,"total_size":…,"exchanges":[[exchange,size],…]}
void append_json(std::string& out, const book::AggregatedLevel& level);

void append_json_string(std::string& out, std::string_view text);
void append_json_string_or_null(std::string& out, const std::optional<std::string>& text);
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, std::optional<double> value);
void append_json_bool(std::string& out, bool value);

template <std::integral T>
requires(!std::same_as<T, bool>) void append_json_integer(std::string& out, T value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

}  // namespace ladderline::gui
