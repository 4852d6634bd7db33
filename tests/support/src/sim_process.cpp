/*
 * Starts the child with both output streams on one pipe, which a reader thread drains into a
 * buffer until end of file. Waiting calls sleep on the condition variable and search that buffer
 * again whenever it grows or ends. The mutex guards the buffer and the end flag.
 */
#include "test_support/sim_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>

extern char** environ;

namespace ladderline::test_support {

using Clock = std::chrono::steady_clock;

SimProcess::SimProcess(std::string program, std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the two duplicates made below.
  // On failure the end flag makes later waits return at once.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ended_ = true;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // These pointers refer into args, so the program name has to be inserted beforehand.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  // The parent must also close its write end, or the reader would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
      grown_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    grown_.notify_all();
  });
}

SimProcess::~SimProcess() {
  stop();
}

void SimProcess::stop() {
  // The check matters: kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (const auto until = Clock::now() + std::chrono::seconds(2);
         !gone && Clock::now() < until;) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The reader still uses fd_, so it is joined before the descriptor is closed.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string SimProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

bool SimProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also succeeds when output ends, hence the second search.
  return grown_.wait_for(lock, timeout, [&] {
    return ended_ || output_.find(text) != std::string::npos;
  }) && output_.find(text) != std::string::npos;
}

std::optional<unsigned short> SimProcess::port_line(std::string_view key,
                                                    std::chrono::milliseconds timeout) {
  // Scans the complete lines; the port lines come before anything else, so the first other
  // line means this port will never be announced.
  const auto scan = [&](std::optional<unsigned short>& port) {
    // An unfinished line is left for later: "ws_port=41" may yet become "ws_port=4123".
    for (std::size_t at = 0, end; (end = output_.find('\n', at)) != std::string::npos;
         at = end + 1) {
      const std::string_view line(output_.data() + at, end - at);
      const auto equals = line.find('=');
      const auto name = line.substr(0, equals);
      if (equals == std::string_view::npos || (name != "ws_port" && name != "quic_port")) {
        return true;
      }
      if (name != key) continue;
      unsigned short value = 0;
      const auto digits = line.substr(equals + 1);
      const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // "70000" does not fit, so the search ends with no port.
      if (ec == std::errc() && last == digits.data() + digits.size()) port = value;
      return true;
    }
    return ended_;
  };
  std::optional<unsigned short> port;
  std::unique_lock lock(mutex_);
  grown_.wait_for(lock, timeout, [&] { return scan(port); });
  return port;
}

}  // namespace ladderline::test_support
