// The size line of HTTP/1.1 chunked transfer coding (and of the aws-chunked framing
// built on it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz7 {

// Parses one size line without its line end: the hexadecimal size before any ";"
// extension, with optional blanks and tabs around it; nullopt when it is not one
// (empty, not hex, or beyond 2^60).
std::optional<uint64_t> chunk_size_line(std::string_view line);

}  // namespace qz7
