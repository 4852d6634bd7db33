// The page's files, compiled into the program gzip-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ladderline::gui {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* gzip;
  std::size_t gzip_size;
};

std::span<const EmbeddedFile> embedded_page_files();

struct PageFile {
  std::string content;
  std::string_view mime_type;
};

// The inflated file at `path` ("/index.html"), or none when there is no such file.
std::optional<PageFile> page_file(std::string_view path);

// Inflates a gzip member; none when the data are not valid gzip.
std::optional<std::string> gunzip(std::span<const unsigned char> data);

}  // namespace ladderline::gui
