// What both relay transports do between two connections. Private to the transports.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "ladderline/runtime.hpp"

namespace ladderline::transport {

// Waits `delay`, or less when the stop signal changes first; then answers whether the task
// should try again (false: the signal changed, whatever its value).
inline boost::asio::awaitable<bool> wait_to_reconnect(runtime::StopReceiver& shutdown,
                                                      runtime::Doorbell& bell,
                                                      runtime::SteadyClock::duration delay) {
  const auto until = runtime::SteadyClock::now() + delay;
  for (;;) {
    if (shutdown.has_changed()) co_return false;
    if (runtime::SteadyClock::now() >= until) co_return true;
    co_await bell.wait_until(until);
  }
}

}  // namespace ladderline::transport
