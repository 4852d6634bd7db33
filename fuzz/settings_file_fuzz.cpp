// Feeds arbitrary bytes to the settings-file reader, as bytes and as a file on disk. Beyond the
// sanitizers' checks it asserts that:
// - an accepted file survives a save: encoding the record and reading it back gives it again;
// - nothing may follow the value (no JSON text ends in "x");
// - reading the bytes from a file gives what parsing them gives, up to the size bound, and
//   nothing beyond it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings_file.hpp"

namespace {

using namespace ladderline::gui;

// One scratch file per fuzzing process, rewritten for every input: an in-memory file, reached
// through its /proc path, since truncating a file on disk costs milliseconds.
class ScratchFile {
 public:
  ScratchFile() : fd_(::memfd_create("settings_file_fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~ScratchFile() { ::close(fd_); }
  const char* path() const { return path_.c_str(); }
  void write(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFile scratch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto parsed = parse_settings(bytes);
  if (parsed) {
    const auto encoded = encode_settings(*parsed);
    if (!encoded || parse_settings(*encoded) != parsed) std::abort();
  }
  if (parse_settings(std::string(bytes) + "x")) std::abort();

  scratch.write(bytes);
  const auto loaded = load_settings_file(scratch.path());
  if (size > kMaxSettingsFileBytes ? loaded.has_value() : loaded != parsed) std::abort();
  return 0;
}
