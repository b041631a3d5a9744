// Decoder of delimited tables: stream set in, bytes out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::columnar {

// The decoder refuses to produce more than this (the container's decode ceiling).
inline constexpr uint64_t kMaxOutput = uint64_t{1} << 34;

// Rebuilds the bytes of a stream set made by encode_table, whatever delimiter and
// quote mode it was encoded with. streams: (name, bytes) pairs. Any malformed or
// inconsistent input (unknown or missing streams, truncation, counts that do not
// match the bytes present, trailing data) throws ValueError, as does output beyond
// max_output bytes. Allocations are bounded by the bytes given, never by counts
// read from them.
std::string decode_table(const std::vector<std::pair<std::string_view, std::string_view>>& streams,
                         uint64_t max_output = kMaxOutput);

}  // namespace qz7::columnar
