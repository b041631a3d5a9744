/*
 * Builds the messages of a live run as strings and leaves printing, and the closing line feed, to
 * the caller. The progress line starts with a carriage return so that each one overwrites the last
 * on a terminal; the summary starts with a line feed to leave that line standing.
 */
#include "tools/live/live_texts.h"

#include <algorithm>

#include "framework/support/format.h"

namespace qz7::live {

namespace {

// "{:,.0f}" of a value that is not negative: the whole number, ties to even, with
// commas between groups of three digits.
std::string whole_grouped(double v) {
  const std::string digits = fixed(v, 0);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return digits;  // inf, nan
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: in 1234567, before the 2
    // (six left) and the 5 (three left). Testing i keeps one off the front of 123456.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::string progress_line(std::string_view id, const RunTotals& totals, double seconds) {
  const double ratio = static_cast<double>(totals.bytes_in) / static_cast<double>(std::max<uint64_t>(totals.bytes_out, 1));
  // The floor on seconds keeps a run of no rows and no elapsed time at 0 instead of 0/0.
  const double rate = static_cast<double>(totals.rows) / std::max(seconds, 1e-9);
  std::string line = "\r  sealed seg ";
  line += id;
  line += ": " + group(totals.rows) + " rows total, " + group(totals.bytes_in) + " -> " + group(totals.bytes_out) +
          " B (" + fixed(ratio, 1) + "x), " + whole_grouped(rate) + " rows/s, queryable NOW";
  return line;
}

std::string summary_line(uint64_t rows, uint64_t segments, bool chain_ok) {
  return "\nstream ended: " + group(rows) + " rows in " + std::to_string(segments) +
         " segment(s); chain verified: " + (chain_ok ? "True" : "False");
}

std::string unstored_line(uint64_t lines, std::string_view path) {
  std::string line = "qz7_live: " + group(lines) + " line(s) not stored; kept in ";
  line += path;
  return line + " for the table's next writer";
}

std::string unkept_line(uint64_t lines, std::string_view why) {
  std::string line = "qz7_live: " + group(lines) + " line(s) not stored and not kept (";
  line += why;
  return line + ")";
}

std::string torn_line_kept(std::string_view path) {
  std::string line = "qz7_live: stopped in the middle of a line; its start is kept in ";
  line += path;
  return line + " for the table's next live writer, which joins the rest of the line to it";
}

}  // namespace qz7::live
