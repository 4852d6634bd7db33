// The --record file: one JSON line per frame the client sends, flushed line by line so a test
// can read it while the simulator runs. Thread-safe.
//
//   {"conn":1,"kind":"open"}                               connection up (handshake done)
//   {"conn":1,"kind":"text","payload":"..."}               text frame
//   {"conn":1,"kind":"binary","payload_hex":"..."}         binary frame (also ping and pong)
//   {"conn":1,"kind":"close","code":1000,"reason":"..."}   close frame; "code" null: no status
//   {"conn":1,"kind":"end","reason":"..."}                 connection gone
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ladderline::relay_sim {

class Recorder {
 public:
  // Opens (and truncates) `path`.
  [[nodiscard]] static std::expected<std::shared_ptr<Recorder>, std::string> open(
      const std::string& path);

  void event(std::uint64_t conn, std::string_view kind, std::string_view reason = {});
  void text(std::uint64_t conn, std::string_view text);
  // binary, ping or pong
  void bytes(std::uint64_t conn, std::string_view kind, std::string_view payload);
  void close(std::uint64_t conn, std::optional<std::uint16_t> code, std::string_view reason);

 private:
  explicit Recorder(std::ofstream file) : file_(std::move(file)) {}
  void write(const std::string& line);

  std::mutex mutex_;
  std::ofstream file_;
};

}  // namespace ladderline::relay_sim
