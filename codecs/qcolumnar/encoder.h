// The two encoders of the queryable layout: in memory (whole input at hand) and in
// bounded memory (three passes over a file, four where far longer rows stay in groups).
// For the same input and options their "meta", "row_modes", "verbatim", "index" and
// "blocks" streams are identical.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/chunked_bytes.h"
#include "codecs/qcolumnar/layout.h"
#include "framework/support/errors.h"
#include "framework/support/stream_set.h"

namespace qz7::qcolumnar {

// The most of a record of several lines (a quoted field holding line breaks) that the
// encode of a table's segment holds at a time: such records are no rows of a segment,
// and a longer one is kept as its lines as they come.
constexpr uint64_t MAX_RECORD_BYTES = uint64_t{1} << 20;

struct EncodeOptions {
  std::string delim = ",";  // Latin-1 bytes; REQUIRES: not empty
  // Whether cells are CSV fields (the quote-aware split) or cut at every delimiter with
  // a double quote as text (the plain split). Either way cells are read by their
  // values (no CR of a CR LF line end; quotes removed only from CSV fields), as the
  // cell record in "meta" says.
  bool csv_fields = true;
  // Whether the first line is the header row, when it is structured: with detect, as
  // the header rule (header_rule.h) decides; with first_line, always; with none, never.
  enum class Header { detect, first_line, none };
  Header header = Header::detect;
  // Whether the column count is the records' (a record whose quoted field holds line
  // breaks counting once, with the fields of all its lines) or the lines' (each line
  // counted on its own, but for those of a record of several lines, which count once as
  // the record: an appendable table's segment, whose batches are read apart, so that a
  // quoted field never runs from one batch into the next, and whose records of several
  // lines are no rows of it).
  bool count_records = true;
  uint64_t row_group = DEFAULT_ROW_GROUP;  // REQUIRES: >= 1
  uint32_t preset = BLOCK_PRESET;          // xz preset of the blocks
  bool zstd_only = false;                  // every block zstd
  bool bloom = false;                      // in-memory encode: add the "bloom" stream
  int64_t workers = 1;                     // encode threads; a pool only with >= 2 and two compressions
  // When set: the encode gives up (BlocksPastLimit) once the blocks compressed so far
  // (each as it is written: its tag and its smaller candidate) pass *blocks_limit
  // bytes, which another thread may lower while the encode runs.
  const std::atomic<uint64_t>* blocks_limit = nullptr;

  // The bounded encode of a file (encode_file_streaming) only:
  // when set, each block is handed to block_sink as it is written, in order, and the
  // "blocks" stream of the result stays empty.
  std::function<void(std::string_view)> block_sink;
  // When set: rows per group lowered (never raised) so that a group holds at most
  // group_bytes bytes of cells: a group of the longest line (the NDJSON encode), or what
  // each group of the table holds (the table's encode, group_plan.h: rows far longer than
  // its ordinary ones are kept whole as lines while the room for them lasts).
  uint64_t group_bytes = 0;
  // When set: the lines kept whole ("verbatim") and the row modes (a byte a line), which
  // the encode holds to the end, may take at most side_limit bytes; past it the encode
  // throws HeldPastLimit, before any block is written when the first passes tell.
  uint64_t side_limit = 0;
};

// A bounded encode would hold more than EncodeOptions::side_limit, or a line longer
// than the room for a group that it cannot keep whole.
struct HeldPastLimit : ValueError {
  using ValueError::ValueError;
};

// The rows per group of a bounded NDJSON encode: o.row_group, lowered as o.group_bytes
// asks for lines up to longest bytes.
uint64_t bounded_row_group(const EncodeOptions& o, uint64_t longest);
// Throws HeldPastLimit when o.side_limit is set and held passes it; what names what is
// held (the lines kept whole, the row modes).
void check_held(const EncodeOptions& o, uint64_t held, const char* codec);

// The encode gave up: its blocks passed EncodeOptions::blocks_limit.
struct BlocksPastLimit : Error {
  using Error::Error;
};

struct EncodeResult {
  // Every stream but "blocks" holds its bytes; "blocks" is empty here and its bytes are
  // in blocks (a large stream, handed out without a second copy). joined() puts them
  // in place.
  StreamSet streams;
  ChunkedBytes blocks;
  StreamSet joined() &&;

  uint64_t rows = 0;        // lines
  uint64_t structured = 0;  // lines with the modal cell count
  uint64_t verbatim = 0;
  uint64_t columns = 0;
  uint64_t row_groups = 0;
  uint64_t row_group = 0;
};

// Encodes lines (views of Latin-1 text without their "\n"; trailing: the text ended
// with "\n"). With options.csv_fields, lines are cut into CSV fields (the quote-aware
// split), otherwise at every delimiter; cells are read by their values (CellRule,
// recorded in "meta" with the header flag). The modal cell count of the records (ties:
// the count seen first; with the quote-aware split a record whose quoted field holds
// line breaks counts once, with the fields of all its lines; without
// options.count_records, the lines' count, a record of several lines counting once)
// makes a line structured, except a blank line (empty, or a CR alone), which is no row.
// A record of several lines with that count is one row when counting records, whatever
// its length (as a line is; a bounded encode: one it can hold), the header row as well (its column names then hold line
// breaks), and then the table is one of records (CellRule::records: a row mode a row,
// every cell of a row holding its quotes in pairs); otherwise its lines are kept
// verbatim (without options.count_records, a first line of such a record is read on its
// own and may be structured);
// column types come from all structured rows but the header row; every row group of
// row_group rows becomes one block per column, with its index entry, zone map and,
// with options.bloom, its bloom filter. Blocks are compressed on a pool of
// options.workers threads when there are two compressions or more to run (a block's
// xz and zstd candidates are two); the output does not depend on it. A stop of the
// calling thread (check_interrupt(), support/interrupt.h), looked for every few
// thousand lines of each pass, at every row group and by the blocks' compressions, ends
// the encode with what it throws, the pool's work called off.
EncodeResult encode_lines(const std::vector<std::string_view>& lines, bool trailing, const EncodeOptions& options);

// Encodes the file at path in three passes (cell counts, column types, blocks),
// holding the cells of a few row groups at a time; never writes "bloom". With
// options.group_bytes the rows per group and the rows kept whole as lines are those of
// outline_groups and choose_groups (group_plan.h), measured in a pass of their own over
// the rows where far longer rows stay in groups; the rows kept whole (lines, or records
// of several lines) take part in the column types. HeldPastLimit when what must be held
// passes options.side_limit, a row that must be in a group does not fit one
// (group_plan.h); a record of several lines longer than the budget holds whole (neither
// a group nor half the room for lines kept whole holds it) keeps its lines as they
// come, and where they do not fit the refusal names it as a row. Throws
// SysError for file errors and ValueError("qcolumnar: input file changed during the
// encode") when the passes disagree on the file's size or line counts.
EncodeResult encode_file_streaming(const std::string& path, const EncodeOptions& options);

}  // namespace qz7::qcolumnar
