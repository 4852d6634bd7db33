/*
 * Copies each recognised event payload on its way to the wrapped shell, and can later join the
 * copies into one JSON object for a page that starts late. `emit` writes the stored state,
 * `forget_symbol` clears the part tied to a symbol, and `emit_page_state` reads it all. These
 * three share one mutex, and both emitting methods hold it until the inner shell's `emit` returns.
 * The window calls pass straight through without touching that state.
 */
#include "page_memory.hpp"

#include <utility>

#include "events.hpp"

namespace ladderline::gui {

namespace {

// Splices the payload in unquoted and unescaped, so a stored payload must already be valid JSON
// text or the whole page state fails to parse.
void append_or_null(std::string& out, const std::optional<std::string>& json) {
  out += json ? std::string_view(*json) : std::string_view("null");
}

}  // namespace

EventPacing page_event_pacing() {
  return EventPacing{
      .tape_event = std::string(kTradeUpdateEvent),
      .tape_detail = std::string(kTradeDetailEvent),
      .tape_rows = kTapeRows,
      .latest_only = {std::string(kDepthUpdateEvent), std::string(kVolumeAtPriceEvent),
                      std::string(kDepthStatusEvent), std::string(kCompanyInfoEvent),
                      std::string(kLuldUpdateEvent), std::string(kFeedHealthEvent)},
  };
}

void PageMemory::emit(std::string_view event, std::string payload) {
  std::lock_guard lock(mutex_);
  if (event == kTradeUpdateEvent) {
    // Dropping before adding caps the deque at `kTapeRows`: with 200 kept, the next trade pushes
    // out the oldest, and its detail goes with it.
    if (trades_.size() == kTapeRows) trades_.pop_front();
    trades_.push_back(Trade{.row = payload, .detail = std::nullopt});
  } else if (event == kTradeDetailEvent) {
    // It follows its row at once; one with no row waiting for it belongs to no kept row.
    if (!trades_.empty() && !trades_.back().detail) trades_.back().detail = payload;
  } else if (event == kDepthUpdateEvent) {
    depth_update_ = payload;
  } else if (event == kVolumeAtPriceEvent) {
    volume_at_price_ = payload;
  } else if (event == kFeedHealthEvent) {
    feed_health_ = payload;
  } else if (event == kCompanyInfoEvent) {
    company_info_ = payload;
  } else if (event == kDepthStatusEvent) {
    depth_status_ = payload;
  } else if (event == kLuldUpdateEvent) {
    luld_update_ = payload;
  } else if (event == kLuldConnectionStatusEvent) {
    luld_connection_ = payload;
  }
  // Unrecognised events are still forwarded, just not remembered. The move has to come last, since
  // the branches above copy from `payload`.
  inner_.emit(event, std::move(payload));
}

void PageMemory::forget_symbol() {
  std::lock_guard lock(mutex_);
  depth_update_.reset();
  volume_at_price_.reset();
  trades_.clear();
  company_info_.reset();
  depth_status_.reset();
  luld_update_.reset();
}

// Takes no lock itself: the caller must already hold `mutex_`, which is not recursive.
std::string PageMemory::page_state_json(bool luld_enabled, bool chart_enabled) const {
  std::size_t size = 256;
  for (const auto& trade : trades_) {
    // The 4 is the length of `null` and the 2 allows a comma in each array: a 100-byte row without
    // detail counts 106.
    size += trade.row.size() + (trade.detail ? trade.detail->size() : 4) + 2;
  }
  if (depth_update_) size += depth_update_->size();
  if (volume_at_price_) size += volume_at_price_->size();
  std::string out;
  out.reserve(size);
  out += "{\"depth_update\":";
  append_or_null(out, depth_update_);
  out += ",\"volume_at_price\":";
  append_or_null(out, volume_at_price_);
  out += ",\"trades\":[";
  for (std::size_t i = 0; i < trades_.size(); ++i) {
    if (i != 0) out += ',';
    out += trades_[i].row;
  }
  out += "],\"trade_details\":[";
  // A second pass over the same deque keeps the arrays parallel: rows A (detail a) and B (none
  // yet) give `[A,B]` and `[a,null]`.
  for (std::size_t i = 0; i < trades_.size(); ++i) {
    if (i != 0) out += ',';
    append_or_null(out, trades_[i].detail);
  }
  out += "],\"company_info\":";
  append_or_null(out, company_info_);
  out += ",\"depth_status\":";
  append_or_null(out, depth_status_);
  out += ",\"luld_connection\":";
  append_or_null(out, luld_connection_);
  out += ",\"luld_update\":";
  append_or_null(out, luld_update_);
  out += ",\"feed_health\":";
  append_or_null(out, feed_health_);
  out += ",\"luld_enabled\":";
  append_json_bool(out, luld_enabled);
  out += ",\"chart_enabled\":";
  append_json_bool(out, chart_enabled);
  out += '}';
  return out;
}

void PageMemory::emit_page_state(bool luld_enabled, bool chart_enabled) {
  std::lock_guard lock(mutex_);
  // Goes to `inner_` directly, as this class's own `emit` would lock `mutex_` again.
  inner_.emit(kPageStateEvent, page_state_json(luld_enabled, chart_enabled));
}

boost::asio::awaitable<Shell::WindowResult> PageMemory::set_title(std::string label,
                                                                  std::string title) {
  co_return co_await inner_.set_title(std::move(label), std::move(title));
}

boost::asio::awaitable<Shell::WindowResult> PageMemory::set_always_on_top(std::string label,
                                                                          bool enabled) {
  co_return co_await inner_.set_always_on_top(std::move(label), enabled);
}

boost::asio::awaitable<Shell::WindowResult> PageMemory::close_window(std::string label) {
  co_return co_await inner_.close_window(std::move(label));
}

}  // namespace ladderline::gui
