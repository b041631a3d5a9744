// Encoder of the generic log codec (domain log, codec id 3).
//
// Stream set, always these six streams in this order:
//   meta       varint(number of lines), then 0x01 when the input ended with "\n", else 0x00
//   templates  text list of the distinct templates; ids in order of first appearance from 0
//   flags      one byte per line: 0x01 templated, 0x00 verbatim
//   tids       varint template id of every templated line, back to back
//   vars       text list of the variables of the templated lines, line after line
//   verbatim   text list of the verbatim lines
// A line is templated when it holds no MARK (0x00) and its template filled with its
// variables gives it back exactly; every other line is stored whole. Each call builds
// a fresh vocabulary, so its stream set decodes by itself.
//
// Statistics, in this order: "lines", "templated", "verbatim", "templates".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/stream_set.h"

namespace qz7::log {

struct Encoding {
  StreamSet streams;
  Stats stats;
};

// Encodes lines of Latin-1 text. REQUIRES: no line holds "\n" (the text lists use it
// as their separator; the line model never produces one). Never fails on content.
Encoding encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl);

struct FileEncoding {
  StreamSet streams;
  Stats stats;
  std::string raw;  // the exact bytes the stream set stands for
};

// Encodes the whole content of a file by the line model: split at every "\n", cut at
// max_lines as a slice bound. raw is data itself without a limit, else the covered
// bytes of the kept lines.
FileEncoding encode_bytes(std::string data, std::optional<int64_t> max_lines);

}  // namespace qz7::log
