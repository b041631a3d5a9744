// Path rules of the Parquet bridge, on path bytes ('/' separates components).
#pragma once

#include <string>
#include <string_view>

namespace qz7::parquet {

// The extension of a path: its last component from the last dot on. Dots that begin
// the component do not start one, so ".orc" and "dir/..." have none, "a..orc" has
// ".orc" and "t." has ".". Empty when there is none.
std::string_view path_extension(std::string_view path);

// True when the extension is ".orc" in any letter case: the file is read as ORC
// (every other extension, and none, is read as Parquet).
bool is_orc_path(std::string_view path);

// The archive a source converts to by default: the path without its extension, with
// ".qz7" appended (data/t.parquet -> data/t.qz7, t -> t.qz7).
std::string default_archive_path(std::string_view source);

}  // namespace qz7::parquet
