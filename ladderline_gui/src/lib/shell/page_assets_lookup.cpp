/*
 * Looks up an embedded file by exact path, inflates it afresh on each call and pairs the bytes
 * with a MIME type taken from the path's suffix.
 */
#include <zlib.h>

#include <algorithm>

#include "shell/page_assets.hpp"

namespace ladderline::gui {
namespace {

// The views returned point at string literals, so they stay valid after `path` is gone.
std::string_view mime_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> gunzip(std::span<const unsigned char> data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;  // 16: gzip wrapper
  zs.next_in = const_cast<unsigned char*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  char chunk[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<unsigned char*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Keeps just the bytes this pass produced: 20000 bytes of output can come as 16384, then 3616.
    out.append(chunk, sizeof chunk - zs.avail_out);
    // A full chunk may leave output pending inside zlib, so used-up input alone does not end the
    // loop.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;  // truncated
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<PageFile> page_file(std::string_view path) {
  const auto files = embedded_page_files();
  const auto it = std::ranges::find_if(files, [&](const EmbeddedFile& f) { return f.path == path; });
  if (it == files.end()) return std::nullopt;
  auto content = gunzip({it->gzip, it->gzip_size});
  // Callers cannot tell corrupt data from an unknown path.
  if (!content) return std::nullopt;
  return PageFile{std::move(*content), mime_type_of(path)};
}

}  // namespace ladderline::gui
