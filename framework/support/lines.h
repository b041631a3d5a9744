// The line model of the line-oriented codecs.
//
// Input is Latin-1: one byte is one character. Text is split at every "\n" and
// nowhere else (a "\r" stays in its line). When the text ends with "\n" the flag
// trailing_nl is set and the empty piece after it is not a line; an empty input is
// one empty line without the flag, an input of one "\n" one empty line with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/varint.h"

namespace qz7 {

struct Lines {
  std::vector<std::string_view> lines;  // views into the caller's text
  bool trailing_nl = false;
};

// Splits text into lines. The views point into text, which must outlive the result.
Lines split_lines(std::string_view text);

// Cuts the line list at max_lines as a slice bound does: n >= 0 keeps the first n
// lines (all when there are fewer), a negative n drops -n lines from the end.
// std::nullopt keeps every line.
void apply_max_lines(std::vector<std::string_view>& lines, std::optional<int64_t> max_lines);

// The bytes the kept lines stand for: joined by "\n", plus one "\n" when trailing_nl.
std::string covered_bytes(const std::vector<std::string_view>& lines, bool trailing_nl);

// The "meta" stream of the line codecs: the line count as a varint, then one flag
// byte, 0x01 when the text ends with "\n" and 0x00 when it does not.
struct LineMeta {
  u128 line_count = 0;       // as read: below 2^70
  bool trailing_nl = false;  // only the flag byte 0x01 means true
};

std::string line_meta(uint64_t line_count, bool trailing_nl);

// Reads "meta": ValueError "truncated varint" / "varint too long" for a bad count,
// IndexError "index out of range" when the flag byte is missing. Bytes after the
// flag byte are ignored.
LineMeta read_line_meta(std::string_view meta);

}  // namespace qz7
