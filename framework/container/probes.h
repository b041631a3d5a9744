// Looks at a file from outside, reading at most its first five bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz7::container {

// The codec id byte (0..255, unchecked) of a file that begins with MAGIC or
// MAGIC_STREAM; nullopt for any other file, one shorter than five bytes, or one that
// cannot be opened or read (a missing file, a directory, no permission).
std::optional<int> file_codec_id(const std::string& path);

// True for the ids the queryable-file readers accept: qcolumnar (7) and qjson (8).
bool is_queryable_id(std::optional<int> id);

// True for the ids of the codecs of delimited tables, whose decoded bytes are a table:
// columnar (4) and qcolumnar (7).
bool is_table_id(std::optional<int> id);

// The message for a file that cannot be searched, after its base name.
std::string not_queryable_message(std::string_view base_name, std::optional<int> id);

}  // namespace qz7::container
