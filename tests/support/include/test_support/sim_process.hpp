// ladderline-relay-sim (or any program with its start-up contract) as a child process.
//
// Contract of the program: its first output lines are "ws_port=N" and, when it serves QUIC,
// "quic_port=N", printed once the loopback sockets are bound and before any log line. Standard
// output and error are collected by a thread, so the pipe never fills. The process is stopped
// when the object goes: SIGTERM, then SIGKILL if it has not ended after 2 s.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ladderline::test_support {

class SimProcess {
 public:
  // Starts `program` with `args`. A program that cannot be started reads as one that printed
  // nothing and ended.
  SimProcess(std::string program, std::vector<std::string> args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The WebSocket port, waiting up to `timeout`; empty when the program printed something else
  // first or ended without it.
  std::optional<unsigned short> port(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return port_line("ws_port", timeout);
  }
  // The QUIC port, the same way.
  std::optional<unsigned short> quic_port(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return port_line("quic_port", timeout);
  }

  // Everything the program has written so far (stdout and stderr interleaved).
  std::string output();

  // Waits until `text` is in the output; false when the output ended without it or `timeout`
  // passed.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::optional<unsigned short> port_line(std::string_view key, std::chrono::milliseconds timeout);
  void stop();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grown_;  // more output, or its end
  std::string output_;
  bool ended_ = false;
};

}  // namespace ladderline::test_support
