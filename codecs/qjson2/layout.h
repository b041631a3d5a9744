// The multi-template NDJSON stream set (codec 11). In this order:
//   t<j>:<name>  for each kept template j = 0 .. K-1 (j in decimal, no leading zeros):
//                every stream of the queryable NDJSON encoding (codec 8) of that
//                template's lines joined by "\n" with none after the last, in its order;
//   meta:        varint nlines, one flag byte (0x01 when the text ends with "\n", else
//                0x00), varint K (0 to 32); nothing after it;
//   line_map:    one varint per line in input order: 0 takes the next line of
//                "verbatim", j + 1 the next line of template j;
//   verbatim:    the lines of no kept template joined by "\n", Latin-1.
// The "t<j>:blocks" streams already hold compressed blocks and are stored as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/varint.h"

namespace qz7::qjson2 {

// At most this many of the most frequent templates are considered...
inline constexpr size_t MAX_TEMPLATES = 32;
// ...and of these, those with at least this many lines are kept.
inline constexpr uint64_t MIN_ROWS = 8;

// The top-level meta stream, parsed. Counts are below 2^70 as read; trailing is the
// flag byte as stored (any non-zero value means a final "\n").
struct Meta {
  u128 nlines = 0;
  uint8_t trailing = 0;
  u128 nt = 0;
};

// ValueError "truncated varint" / "varint too long" for a bad count, IndexError
// "index out of range" when the flag byte is missing. Bytes after nt are ignored.
Meta parse_meta(std::string_view meta);

std::string write_meta(uint64_t nlines, bool trailing, uint64_t nt);

// "t<j>:", the prefix of template j's streams.
std::string group_prefix(uint64_t j);

// The template index a stream name belongs to: "t", a decimal number without leading
// zeros, ":" and the rest (which is written into rest). Anything else: nullopt.
// Indices beyond 2^64 - 1 are nullopt too (no stream set holds that many templates).
std::optional<uint64_t> group_of(std::string_view name, std::string_view& rest);

}  // namespace qz7::qjson2
