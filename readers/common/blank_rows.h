// The blank lines of a one-column table that are rows.
//
// A SQL engine's CSV reader (DuckDB read_csv) skips blank lines in a table of two or
// more columns, but in a table of one column a blank line (empty, or the CR of a CR LF
// line end alone) is a row whose one cell is NULL; only the blank lines before the
// first line that is not blank are skipped. The encoder stores every blank line
// verbatim, so this is a rule of the readers: archives written before answer the same
// way, and no stored byte changes.
//
// Plain C++ on views; nothing here allocates from a count read from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/query.h"

namespace qz7::readers {

struct Footer;

// Where the blank rows of a table stand: for each blank line that is a row, in line
// order, the number of structured rows (a header row included) before it. row_modes
// and verbatim are the streams of that name (row_modes: one byte per line, 1 for the
// next structured row; verbatim: the verbatim lines joined by "\n"). A verbatim stream
// with fewer lines than row_modes names (a damaged file) ends the walk there. The
// caller applies it only to a table whose blank lines are rows (blank_lines_are_rows).
// crs, when given, gets for each of them whether its line is the CR of a CR LF line end.
std::vector<uint64_t> blank_row_places(std::string_view row_modes, std::string_view verbatim,
                                       std::vector<char>* crs = nullptr);

// Whether the blank lines of a table (codec 7) of ncols columns are rows: exactly one
// column.
inline bool blank_lines_are_rows(size_t ncols) { return ncols == 1; }

// The structured lines [first, end) (numbered among the structured lines, a header row
// included) that a scan cut to a run of row groups answers: the rows stored apart (blank
// rows, verbatim records) placed before one of them, or after the last structured line
// when end is UINT64_MAX, are its own.
struct LineWindow {
  uint64_t first = 0, end = UINT64_MAX;
  bool holds(uint64_t place) const { return place >= first && place < end; }
};

// Puts the blank rows of f (Footer::blank_rows) into the answer of a scan of every
// row (no matcher: an empty value, a NULL, passes none), each in its place in row
// order with an empty cell in every projected column; result.nrows and
// stats.matched count them. header_row: the table's first structured row is its
// header row and no row of the answer. A scan that projects no column is left as it
// is. With window, result holds the rows of its lines alone, and only the blank rows
// placed among them are put in. as_lines: each blank row's cell is its line as the file
// holds it (empty, or the CR of its line end), for an answer of records as stored.
void add_blank_rows(const Footer& f, bool header_row, qcolumnar::QueryResult& result, const LineWindow& window = {},
                    bool as_lines = false);

}  // namespace qz7::readers
