// The texts the live ingestion prints: the progress line after each seal, the summary
// at the end, and the note on the lines a failed run kept.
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

// What a failed run says of the lines it read but could not store:
// "qz7_live: <lines> line(s) not stored; kept in <path> for the table's next writer",
// or, when they could not be kept either, "qz7_live: <lines> line(s) not stored and
// not kept (<why>)".
std::string unstored_line(uint64_t lines, std::string_view path);
std::string unkept_line(uint64_t lines, std::string_view why);

// What a run stopped by a signal in the middle of a line says: "qz7_live: stopped in
// the middle of a line; its start is kept in <path> for the table's next live writer,
// which joins the rest of the line to it".
std::string torn_line_kept(std::string_view path);

}  // namespace qz7::live
