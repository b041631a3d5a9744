// Whether a table's first line is its header row (its column names), decided once,
// when the table is compressed, the way a SQL engine's CSV reader decides it, and the
// names such a row gives. Its first line is its first record: the lines of a record
// whose quoted field holds line breaks (a column name that takes several lines) are one.
//
// The values of the first line are compared with the types the engine gives the
// columns (framework/pushdown/engine_types.h) from the rows that follow it (the first
// SAMPLE_ROWS of them; the first line alone when no row follows). The first line is
// the header row when
//  - all its values are empty (a line of delimiters names nothing, and is no data), or
//  - one of its values is not empty and does not read as its column's type (a name
//    over numbers, dates or booleans), or
//  - every column is text (names over text, a single column of text, a table of one
//    line of words).
// So a first line whose values read as the types of the rows below it is data (a
// timestamp over timestamps, a number over numbers). A value is typed as the engine's
// sniffer types it, the blanks around it aside: the cells of a "2026-03-01 10:00:00 |
// WARN | ok" log read as timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/support/utf8.h"

namespace qz7::qcolumnar {

class HeaderSniffer {
 public:
  // The rows after the first that type the columns, as many as the engine samples.
  static constexpr uint64_t SAMPLE_ROWS = 20480;

  // quotes: whether cells are CSV fields (the quote rules apply to their values) or
  // cut by the plain split (CellRule::quotes).
  HeaderSniffer(size_t ncols, bool quotes)
      : types_(ncols, 0xFF), seen_(ncols, 0), values_{.csv_values = true, .quotes = quotes} {}

  // The cells of the first line (a structured row of ncols cells), as stored; their
  // values are their values under the cell rule, the byte-order mark dropped.
  void first_line(const std::vector<std::string_view>& cells);
  // The cells of a structured row after the first line, as stored.
  void add(const std::vector<std::string_view>& cells);
  // Whether add still looks at rows.
  bool sampling() const { return sampled_ < SAMPLE_ROWS; }
  // The decision. REQUIRES: first_line was called.
  bool is_header() const;

 private:
  std::vector<std::string> first_;  // the first line's values
  std::vector<uint8_t> types_;      // per column: the engine types all its values share
  std::vector<uint8_t> seen_;       // per column: a value that is not empty was typed
  uint64_t sampled_ = 0;
  CellRule values_;  // how a cell's value is read
  std::string scratch_;
};

// The value of cell c of a table's first line (of ncols cells) as a name: its value
// (no CR of a CR LF line end; with quotes, as a CSV field: quotes removed, doubled
// quotes undone) without a byte-order mark before the first cell and without the
// blanks (spaces, tabs) around it.
std::string header_value(std::string_view cell, size_t c, size_t ncols, bool quotes = true);

}  // namespace qz7::qcolumnar
