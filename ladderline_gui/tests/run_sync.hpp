// Runs one coroutine on a runtime and waits for its result (tests only).
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ladderline/runtime.hpp"

namespace ladderline::gui::testing {

template <typename T>
T run_sync(runtime::Runtime& rt, boost::asio::awaitable<T> task,
           std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto future = boost::asio::co_spawn(rt.make_strand(), std::move(task), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return future.get();
}

}  // namespace ladderline::gui::testing
