// What a predicate and projection query answers, whichever layout ran it: the rows
// (cells in projection order) and the scan statistics.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/varint.h"

namespace qz7::pushdown {

struct ScanStats {
  u128 groups_scanned = 0, total_groups = 0, groups_skipped = 0, blocks_read = 0, bytes_read = 0,
       total_block_bytes = 0, matched = 0;
  u128 not_searched = 0;  // rows stored verbatim, which no scan tests
  // What of the archive no checksum covers (an archive written before its stream
  // directory carried one): "the stream directory", ...; empty when all is covered.
  std::string unchecked;
};

// Adds to into the counts of a scan of some of the row groups (one of the windows of a
// scan cut into runs of groups): the groups scanned, blocks and bytes read and rows
// matched add up; the rows not searched and the unchecked parts are the archive's.
void add_window(ScanStats& into, const ScanStats& window);

// What a front end says after a scan of a table that holds rows no scan tests:
// "N rows not searched (stored verbatim)", N with thousands separators.
std::string not_searched_line(u128 not_searched);

// What a front end says after answering from an archive with unchecked parts:
// "no checksum on <what>: damage there can change answers unnoticed; rewrite <how>",
// how being what rewrites it with them ("the archive to add them (qz7 decompress, then
// qz7 compress)" unless given).
std::string unchecked_line(std::string_view what);
std::string unchecked_line(std::string_view what, std::string_view how);

// The cell of a field a row does not have (a projected field past the end of a line
// of fewer fields): a view of no bytes at a place of its own, answered as None.
inline constexpr char kAbsentCell[1] = {'\0'};
inline std::string_view absent_cell() { return {kAbsentCell, 0}; }
inline bool is_absent(std::string_view cell) { return cell.data() == kAbsentCell; }

struct QueryResult {
  std::vector<size_t> projection;       // the columns of each row, in order
  std::vector<std::string> payloads;    // decoded blocks the cells point into
  std::list<std::string> values;        // values made for cells (doubled quotes undone)
  // nrows x projection.size(), row-major: each cell's value under the table's cell
  // rule (its text, or its value as a CSV field); absent_cell() where the row has no
  // such field.
  std::vector<std::string_view> cells;
  // Rows of other widths (lines of another number of fields, answered with every field
  // they have): when not empty, one entry per row, where its cells end (row r's cells
  // are cells[row_ends[r - 1], row_ends[r]), the first row's from 0); when empty, every
  // row has projection.size() cells.
  std::vector<size_t> row_ends;
  u128 nrows = 0;                       // rows matched (also for an empty projection)
  // With a request for them: per row of cells, its place among the stored structured
  // rows (a header row included), in the same order.
  std::vector<uint64_t> row_numbers;
  ScanStats stats;
  std::shared_ptr<const void> held;     // what else the cells point into, kept alive
};

}  // namespace qz7::pushdown
