/*
 * Turns the paths a Delta log or reader library gives into plain file paths, and grows a Parquet
 * file by putting zeros ahead of its footer; all of it works on bytes in memory and opens no file.
 */
#include "coldtier/delta/delta_paths.h"

#include "framework/support/percent.h"

namespace qz7::delta {

namespace {

bool is_file_uri(std::string_view s) {
  constexpr std::string_view kScheme = "file:";
  if (s.size() < kScheme.size()) return false;
  // Setting bit 0x20 lowers ASCII letters, so "FILE:" matches too; the colon already has that bit.
  for (size_t i = 0; i < kScheme.size(); ++i)
    if ((s[i] | 0x20) != kScheme[i]) return false;
  return true;
}

// The path part of a file: URI, still escaped.
std::string_view uri_path(std::string_view s) {
  s.remove_prefix(5);
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t slash = s.find('/');
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  return s;
}

}  // namespace

std::string log_path_to_file(std::string_view path) {
  return percent_decode(is_file_uri(path) ? uri_path(path) : path);
}

std::string library_uri_to_file(std::string_view uri) {
  return is_file_uri(uri) ? percent_decode(uri_path(uri)) : std::string(uri);
}

std::optional<std::string> pad_parquet(std::string_view file, uint64_t size) {
  if (file.size() < 12 || file.substr(file.size() - 4) != "PAR1" || file.substr(0, 4) != "PAR1") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 8);
  const uint64_t footer = static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
                          static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
  // The 12 bytes are the leading magic, the footer length field and the closing magic.
  if (footer + 12 > file.size() || file.size() > size) return std::nullopt;
  // With 1000 bytes and a 200-byte footer this is 792; grown to 1024, the result is 792 bytes, 24
  // zeros, then the last 208 bytes.
  const size_t footer_start = file.size() - 8 - static_cast<size_t>(footer);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  out.append(file.substr(0, footer_start));
  out.append(static_cast<size_t>(size - file.size()), '\0');
  out.append(file.substr(footer_start));
  return out;
}

}  // namespace qz7::delta
