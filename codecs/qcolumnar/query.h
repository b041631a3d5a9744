// Predicate and projection query on a queryable columnar stream set: row groups that
// zone maps or bloom filters prove empty are skipped, and only the needed blocks of
// the others are fetched and decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/pushdown/answer.h"

namespace qz7::qcolumnar {

using pushdown::QueryResult;
using pushdown::ScanStats;

// A run of row groups, [first, end), that a scan is cut to, so that a table larger than
// the memory it may hold is read a few groups at a time; with blocks, the bytes given
// start at offset blocks_base of the "blocks" stream (the groups' blocks alone).
struct GroupWindow {
  size_t first = 0, end = SIZE_MAX;
  u128 blocks_base = 0;
  bool whole() const { return first == 0 && end == SIZE_MAX; }
};

struct QueryRequest {
  std::string_view meta, index;
  std::optional<std::string_view> blocks;  // nullopt: the stream set holds none
  std::string_view bloom;                  // empty when absent
  std::vector<Matcher> matchers;           // tested in this order
  // Columns of the result rows, in order, repeats allowed; nullopt: every column.
  std::optional<std::vector<int64_t>> projection;
  // Rows of the table that no scan tests (stored verbatim), reported in the stats.
  u128 not_searched = 0;
  // The first line is a row like the others even when the cell rule records it as the
  // header row (the segments of an appendable table: every line of a batch is a row).
  bool header_is_row = false;
  // The cells are the JSON value texts of NDJSON records (a queryable NDJSON archive):
  // matchers test each cell's value (pushdown::json_value), never its text.
  bool json_values = false;
  // Fill QueryResult::row_numbers (a scan that merges other rows in their places).
  bool row_numbers = false;
  // Answer each projected cell as the block stores it (its quotes, and the CR of a CR LF
  // line end in the last cell) instead of its value; matchers still test values. What
  // rebuilds a row's record as the file holds it.
  bool stored_cells = false;
  // Structured lines (row group x rows per group + row), ascending, that no answer
  // holds as rows (lines of a record read elsewhere); null: none.
  const std::vector<uint64_t>* skip_rows = nullptr;
  // Only the row groups of the window are read; the others count as skipped.
  GroupWindow window;
  // When set, whether a cell's value (not empty) of a column a matcher tests may be a
  // value of the type the archive records for it: every row a surviving group holds is
  // asked, and one that is not fails the query with ValueError "damaged archive: ...".
  std::function<bool(size_t column, std::string_view value)> fits;
};

// Fetches one block: the clen bytes at offset off of the "blocks" stream. A query on
// more than one worker calls it from several threads at once.
using BlockFetch = std::function<std::string(u128 off, u128 clen)>;

// Runs a query. Throws IndexError before any block is read for a projection or
// matcher column outside 0..ncols-1; ValueError from the footer and bloom parsers,
// from bloom_maybe on a broken filter, from block_decompress, for a fetched block of a
// length other than clen ("qcolumnar: read_block returned N bytes for a block of M"),
// and for needed blocks of one surviving group with different cell counts
// ("qcolumnar: inconsistent cell counts within a row group"). Without fetch, blocks
// come from request.blocks (a range past its end is cut short) and decode on
// min(workers, jobs) threads when that is at least two; with fetch, each block is
// fetched and decoded on those threads just as well (on the calling thread, in
// row-group-major, column-ascending order, with one worker). Rows come in input order; under a cell rule with a header
// row, the header row is no row (it is neither tested nor returned) unless
// request.header_is_row. Matchers test
// each cell's value (Matcher::accepts_value) when the table's cells are CSV fields,
// its JSON value (Matcher::accepts_value of pushdown::json_value) when the request says
// its cells are JSON value texts, and the cell itself (Matcher::accepts) otherwise;
// bloom filters then hold values and are probed with the text alone.
// Without matchers the answer's cells point into its payloads, every needed block of
// the surviving groups decoded at once; with matchers the groups are decoded a batch
// at a time (a quarter of the memory budget, memory_budget.h, by what the groups before
// decoded to) and the cells of the rows that pass are copied into the answer's values,
// its payloads left empty, so a selective scan holds about one batch of blocks.
QueryResult run_query(const QueryRequest& request, int64_t workers, uint64_t max_block_out,
                      const BlockFetch* fetch = nullptr);

}  // namespace qz7::qcolumnar
