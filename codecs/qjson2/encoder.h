// The multi-template encode: the most frequent templates of the input each become a
// queryable NDJSON sub-encoding (codec 8) of their own lines, every other line stays
// verbatim, and the line map restores the order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qjson/encoder.h"
#include "framework/support/stream_set.h"

namespace qz7::qjson2 {

// Which lines go where: the line map, the verbatim stream and each kept template's
// lines (views into the caller's text), in input order.
struct TemplatePlan {
  std::vector<std::vector<std::string_view>> groups;  // one per kept template, K of them
  std::string line_map;
  std::string verbatim;
  uint64_t verbatim_lines = 0;
};

// Cuts every line once with the codec-8 splitter and counts its template. The
// MAX_TEMPLATES templates with the most lines (the one seen first among equal counts)
// are ranked by count, and the leading ones with at least MIN_ROWS lines are kept as
// templates 0 .. K-1.
TemplatePlan plan_templates(const std::vector<std::string_view>& lines);

struct EncodeResult {
  StreamSet streams;
  uint64_t rows = 0;
  uint64_t templates = 0;
  uint64_t verbatim = 0;    // lines of no kept template
  uint64_t structured = 0;  // structured rows of all sub-encodings
  std::vector<std::string> stored;  // "t<j>:blocks" for every kept template
};

// Encodes each kept template's lines, one template after another, with the codec-8
// in-memory encoder (its block pool included) exactly as it encodes a file holding
// those lines joined by "\n" with none after the last; then appends meta, line_map and
// verbatim. The plan's streams are moved out.
EncodeResult encode_plan(TemplatePlan& plan, uint64_t nlines, bool trailing, const qjson::EncodeOptions& options);

}  // namespace qz7::qjson2
