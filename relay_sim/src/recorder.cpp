/*
 * Turns client frames and connection events into JSON objects and appends each to the record file
 * as one line. The recording methods build the object and have it serialized before write() takes
 * the mutex. Only the stream output runs under that lock, so lines from different threads can't
 * interleave.
 */
#include "recorder.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_msgpack.hpp"

namespace ladderline::relay_sim {
namespace {

using Json = nlohmann::ordered_json;

// Client text is valid UTF-8 (the websocket layer checks it); anything else is replaced rather
// than thrown on.
std::string dump(const Json& line) {
  // An indent of -1 keeps the object on one line, and line feeds inside a payload come out
  // escaped, so one frame is one line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<std::shared_ptr<Recorder>, std::string> Recorder::open(const std::string& path) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<Recorder>(new Recorder(std::move(file)));
}

void Recorder::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  file_ << line << '\n';
  file_.flush();
}

void Recorder::event(std::uint64_t conn, std::string_view kind, std::string_view reason) {
  Json line = {{"conn", conn}, {"kind", kind}};
  if (!reason.empty()) line["reason"] = reason;
  write(dump(line));
}

void Recorder::text(std::uint64_t conn, std::string_view text) {
  write(dump(Json{{"conn", conn}, {"kind", "text"}, {"payload", text}}));
}

void Recorder::bytes(std::uint64_t conn, std::string_view kind, std::string_view payload) {
  write(dump(Json{{"conn", conn}, {"kind", kind}, {"payload_hex", to_hex(payload)}}));
}

void Recorder::close(std::uint64_t conn, std::optional<std::uint16_t> code,
                     std::string_view reason) {
  // The null holds the place of "code": ordered_json keeps insertion order, so a status set below
  // replaces the value without moving the key.
  Json line = {{"conn", conn}, {"kind", "close"}, {"code", nullptr}, {"reason", reason}};
  if (code) line["code"] = *code;
  write(dump(line));
}

}  // namespace ladderline::relay_sim
