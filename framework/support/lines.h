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

}  // namespace qz7
