// Lines of a delimited table split into rows of cells.
//
// A line is a row when it splits cleanly: cells separated by the delimiter and, in
// quote-aware mode, a cell that begins with '"' runs to the next lone '"' ("" stands
// for one quote inside) which must end the line or precede a delimiter. Without
// quote awareness every delimiter splits, and a cell that happens to be exactly one
// quoted field is stored as its content marked quoted. A "\r" that
// ends a line is not part of its last cell. Rows join the cells back exactly; any
// other line (an unclosed quote, more than kMaxCells cells) is kept verbatim.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::columnar {

struct TableColumn {
  std::vector<std::string_view> cells;  // the present cells in row order, quotes removed
  std::vector<uint32_t> quoted;         // ascending positions in cells of quoted cells
};

struct Table {
  std::vector<uint8_t> line_codes;         // one "lines" code per line
  std::vector<uint32_t> ragged;            // cell count of every ragged row, in order
  std::vector<std::string_view> verbatim;  // verbatim lines, in order
  std::vector<uint32_t> row_cells;         // cell count of every row
  std::vector<TableColumn> columns;        // as many as the widest row has cells
  uint32_t usual_cells = 1;                // the most common cell count
  bool cr_default = false;                 // most rows end with "\r"
  std::deque<std::string> unescaped;       // storage of quoted cells that held ""
};

// Fills table (which must be empty) from lines; the views keep pointing into lines
// and into table.unescaped, so neither may move or die while the table is used.
void split_table(const std::vector<std::string_view>& lines, char delimiter, bool quote_aware, Table& table);

}  // namespace qz7::columnar
