#include "settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ladderline/log.hpp"
#include "ladderline/utf8.hpp"

namespace ladderline::gui {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kKeys = {"remote", "api_key", "protocol", "quic_url"};

spdlog::logger& logger() {
  return log::logger("ladderline_gui::settings");
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A member value: a string, or null for "not set"; anything else spoils the file.
std::optional<std::optional<std::string>> member(const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return std::nullopt;
}

std::optional<std::string>* field(SavedSettings& s, std::size_t index) {
  switch (index) {
    case 0: return &s.remote;
    case 1: return &s.api_key;
    case 2: return &s.protocol;
    default: return &s.quic_url;
  }
}

// Closes the descriptor and removes the temporary file unless the rename took it.
class TempFile {
 public:
  explicit TempFile(std::string path_template) : path_(std::move(path_template)) {
    fd_ = mkstemp(path_.data());  // mode 0600, O_EXCL: a fresh file of our own
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_ && fd_ != -1) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -2;  // closed, but still ours to unlink
    return rc;
  }
  void mark_renamed() { renamed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
};

}  // namespace

std::optional<std::filesystem::path> config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !utf8::is_valid(home)) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "tidewell" / "ladderline-gui.json";
}

std::optional<SavedSettings> parse_settings(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  // A byte-order mark is not white space: the file is not one JSON value then.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser takes a NUL byte for the end of the input and would ignore whatever follows it;
  // JSON text never holds one, so the file is not one JSON value then either.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;

  bool duplicate = false;
  std::array<bool, kKeys.size()> seen{};
  const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (parsed == kKeys[i]) duplicate |= std::exchange(seen[i], true);
      }
    }
    return true;
  };
  const json doc = json::parse(bytes, watch_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;

  SavedSettings out;
  if (doc.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = doc.find(kKeys[i]);
      if (it == doc.end()) continue;
      auto value = member(*it);
      if (!value) return std::nullopt;
      *field(out, i) = std::move(*value);
    }
    return out;
  }
  if (doc.is_array() && doc.size() >= 2 && doc.size() <= kKeys.size()) {
    for (std::size_t i = 0; i < doc.size(); ++i) {
      auto value = member(doc[i]);
      if (!value) return std::nullopt;
      *field(out, i) = std::move(*value);
    }
    return out;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> encode_settings(const SavedSettings& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  SavedSettings copy = s;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto& value = *field(copy, i);
    doc[std::string(kKeys[i])] = value ? nlohmann::ordered_json(*value) : nullptr;
  }
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));  // text that is not UTF-8
  }
}

std::optional<SavedSettings> load_settings_file() {
  const auto path = config_path();
  if (!path) return std::nullopt;
  return load_settings_file(*path);
}

std::optional<SavedSettings> load_settings_file(const std::filesystem::path& path) {
  auto bytes = read_small_file(path, kMaxSettingsFileBytes);
  if (bytes) return parse_settings(*bytes);
  switch (bytes.error()) {
    case SmallFileRefusal::Missing:
    case SmallFileRefusal::Unreadable:
      break;  // silently absent
    case SmallFileRefusal::NotRegular:
      logger().warn("Settings file {:?} is not a regular file, using the defaults", path.string());
      break;
    case SmallFileRefusal::TooLarge:
      logger().warn("Settings file {:?} is larger than {} bytes, using the defaults", path.string(),
                    kMaxSettingsFileBytes);
      break;
  }
  return std::nullopt;
}

std::expected<std::string, SmallFileRefusal> read_small_file(const std::filesystem::path& path,
                                                             std::size_t max_bytes) {
  // Non-blocking, so that a FIFO (or a device that waits for a peer) cannot hold up start-up;
  // no controlling terminal from a tty. Every later check and the read use this descriptor,
  // so the file judged is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(errno == ENOENT ? SmallFileRefusal::Missing
                                           : SmallFileRefusal::Unreadable);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SmallFileRefusal::Unreadable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileRefusal::NotRegular);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(SmallFileRefusal::TooLarge);
  }

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SmallFileRefusal::Unreadable);
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    // A file that grew after fstat is still held to the bound.
    if (bytes.size() > max_bytes) return std::unexpected(SmallFileRefusal::TooLarge);
  }
  return bytes;
}

std::expected<void, std::string> save_settings_file(const SavedSettings& s) {
  const auto path = config_path();
  if (!path) return {};
  return save_settings_file(s, *path);
}

std::expected<void, std::string> save_settings_file(const SavedSettings& s,
                                                    const std::filesystem::path& path) {
  auto bytes = encode_settings(s);
  if (!bytes) return std::unexpected(bytes.error());
  return replace_file(path, *bytes);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }

  TempFile temp((dir.empty() ? std::string() : dir.string() + "/") + "." +
                path.filename().string() + ".XXXXXX");
  if (temp.fd() < 0) return std::unexpected(os_error(errno));
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(temp.fd(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Durable before visible: a crash after the rename must not leave an empty file.
  if (::fsync(temp.fd()) != 0) return std::unexpected(os_error(errno));
  if (temp.close() != 0) return std::unexpected(os_error(errno));
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  temp.mark_renamed();
  // The temporary file was created 0600 already; this only matters if the umask or a
  // filesystem quirk widened it. Failure here does not undo a successful save.
  (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  return {};
}

}  // namespace ladderline::gui
