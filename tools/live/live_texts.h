// The texts the live ingestion prints: the progress line after each seal, the summary
// at the end, and the note on a batch kept after a failed seal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::live {

// Totals of one run, over the batches sealed so far.
struct RunTotals {
  uint64_t rows = 0;       // lines stored
  uint64_t bytes_in = 0;   // bytes of those lines, line feeds included
  uint64_t bytes_out = 0;  // bytes of the segment files written
};

// "\r  sealed seg <id>: <rows> rows total, <in> -> <out> B (<ratio>x), <rate> rows/s,
// queryable NOW" (no line feed): counts grouped with commas, the ratio in / max(out, 1)
// with one decimal, the rate rows / max(seconds, 1e-9) rounded to a whole number
// (ties to even) and grouped. id is the segment id as text.
std::string progress_line(std::string_view id, const RunTotals& totals, double seconds);

// "\nstream ended: <rows> rows in <segments> segment(s); chain verified: True|False"
// (no final line feed).
std::string summary_line(uint64_t rows, uint64_t segments, bool chain_ok);

// "qz7_live: batch of <lines> line(s) kept in <path>".
std::string kept_batch_line(uint64_t lines, std::string_view path);

}  // namespace qz7::live
