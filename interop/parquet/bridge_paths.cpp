/*
 * Applies byte-wise rules to path text without touching any file; the ORC test and the default
 * archive name both rely on path_extension, so they agree on where an extension starts.
 */
#include "bridge_paths.h"

namespace qz7::parquet {

std::string_view path_extension(std::string_view path) {
  const size_t sep = path.rfind('/');
  const size_t name = sep == std::string_view::npos ? 0 : sep + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < name) return {};
  // A non-dot byte must precede the last dot: "..orc" has none, ".a.orc" passes at 'a'.
  for (size_t i = name; i < dot; ++i)
    if (path[i] != '.') return path.substr(dot);
  return {};
}

bool is_orc_path(std::string_view path) {
  const std::string_view ext = path_extension(path);
  if (ext.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ".orc"[i]) return false;
  }
  return true;
}

std::string default_archive_path(std::string_view source) {
  const std::string_view ext = path_extension(source);
  std::string out(source.substr(0, source.size() - ext.size()));
  out += ".qz7";
  return out;
}

}  // namespace qz7::parquet
