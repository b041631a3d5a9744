// Where the compress tool writes when the client names no output file.
#pragma once

#include <string>
#include <string_view>

namespace qz7::mcp {

// The input path with the extension of its final component replaced by ".qz7", or
// ".qz7" appended when there is none. The extension is the final component's part from
// its last dot on, unless every dot of the component stands at its beginning:
// "/data/archive.tar.gz" -> "/data/archive.tar.qz7", "/data/.profile" ->
// "/data/.profile.qz7", "/data/v1.2/notes" -> "/data/v1.2/notes.qz7". Works on the
// path's bytes; "/" and "." are the same byte in every encoding a path may use here.
std::string derived_output_path(std::string_view input);

}  // namespace qz7::mcp
