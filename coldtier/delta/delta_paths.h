// Text rules of Delta tiering that need no Python: the paths of a commit log, and a
// Parquet file padded to the size a Delta log records for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::delta {

// The file path a commit log's add or remove path names: percent-escapes decoded once
// (the log holds p=a%2520b for the folder p=a%20b); a "file:" URI loses its scheme and
// empty or "localhost" authority first. Invalid escapes stay as they are. Bytes in,
// bytes out.
std::string log_path_to_file(std::string_view path);

// The path a Delta reader library gives for a data file: a "file:" URI decoded as
// above; any other text is already a plain path and stays as it is.
std::string library_uri_to_file(std::string_view uri);

// The Parquet file `file` grown to exactly size bytes by zeros between its last column
// chunk (page indexes included) and its footer: every offset the footer holds stays
// valid, and readers find the footer from the end. nullopt when the file is longer
// than size or does not end in a Parquet footer.
std::optional<std::string> pad_parquet(std::string_view file, uint64_t size);

}  // namespace qz7::delta
