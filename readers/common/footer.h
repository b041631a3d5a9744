// The footer of a queryable container (codec 7 qcolumnar, codec 8 qjson) as both
// readers hold it, and the queries, column statistics and first-row names on it.
//
// Everything here is plain C++ on views: no Python, thread-safe for concurrent
// readers of one Footer (it is never changed after parse_footer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "codecs/qcolumnar/query.h"
#include "framework/pushdown/predicates.h"
#include "framework/pushdown/engine_typing.h"
#include "readers/common/verbatim_records.h"

namespace qz7::readers {

using qcolumnar::i128;
using qcolumnar::IndexEntry;

enum class Kind { qcolumnar, qjson };

struct Footer {
  Kind kind = Kind::qcolumnar;
  u128 nlines = 0, n_struct = 0, ncols = 0, rg = 0, nrg = 0;
  // One type per column. For codec 8 the types present, which a damaged meta may
  // hold fewer of than ncols: only these columns can be named in a query; with records
  // read (names), the types of those columns (T_TEXT for one no structured line holds).
  std::vector<uint8_t> coltypes;
  // Codec 8 with its verbatim records read (records): the columns as every front end
  // names and numbers them, the union of the records' keys placed as a SQL engine
  // reading the file places them (VerbatimRecords::order). names holds their paths;
  // stored, per column, the column of the records it is (below ncols a stored one),
  // empty when column p is stored column p. Empty names: the stored columns alone,
  // named by the codec (qjson::column_names).
  std::vector<std::string> names;
  std::vector<size_t> stored;
  // The columns (ascending, as names numbers them) of keys that hold an object in some
  // records and another value in others (VerbatimRecords::mixed): their values are the
  // JSON texts of what the records hold, which no matcher compares (run_scan).
  std::vector<size_t> mixed;
  // The mixed columns of keys whose objects are always empty ({}) where they are not
  // null or missing (VerbatimRecords::empty_objects), ascending.
  std::vector<size_t> empty_objects;
  // Codec 8 with a template stream given: the segments of the table's shape, which
  // give the text of each structured record (scan_records).
  std::vector<std::string> segments;
  std::vector<IndexEntry> entries;  // row-group major: block (g, c) is g * ncols + c
  qcolumnar::CellRule cells;        // how codec 7 reads its cells (the default for codec 8)
  // The meta the columnar query reads: the stream itself for codec 7, the same
  // counts and types in the columnar layout for codec 8.
  std::string query_meta;
  // Rows stored verbatim, which no scan tests: codec 7's non-blank verbatim lines
  // (qcolumnar::verbatim_rows), codec 8's verbatim lines holding a value
  // (qjson::verbatim_records); with records, those of them not read as rows. A scan
  // that would leave such rows out is refused (run_scan).
  u128 not_searched = 0;
  // The verbatim records read as rows (verbatim_records.h), which every scan answers
  // with the structured rows: a CSV table of two or more columns, or an NDJSON archive
  // whose meta names its columns' paths, parsed with row_modes. Null otherwise.
  std::shared_ptr<const VerbatimRecords> records;
  // Lines of the stored text that are no structured row, blank ones included: what an
  // appendable table's writer counted beside the structured rows of its batch. Codec 7:
  // the lines not structured (an empty input counts no line); codec 8: its verbatim
  // lines holding a value (qjson::verbatim_records), records read or not.
  u128 verbatim_lines = 0;
  // Codec 7 with one column: the blank lines that are rows (blank_rows.h
  // blank_row_places); empty for any other table, and when parse_footer was given no
  // row_modes.
  std::vector<uint64_t> blank_rows;
  // For each of blank_rows: whether its line is the CR of a CR LF line end.
  std::vector<char> blank_row_crs;
  // What of the archive no checksum covers (checks.h unchecked_text), which every scan
  // reports; set by the reader that opened it.
  std::string unchecked;
  // Codec 7 whose cells are read by their values: what its writer learnt each column's
  // type to be from all its cells (the record after the index's last entry), when the
  // record is whole and the structured rows are every row of the table (no verbatim line
  // is a row, and parse_footer was given the streams to tell). An archive is untrusted:
  // a reader takes a recorded type only for cells that fit it (arrow_export::fits_type).
  std::optional<std::vector<arrow_export::RecordedColumn>> recorded;
};

// The rows a verbatim stream holds that no scan tests: codec 7's non-blank verbatim
// lines (qcolumnar::verbatim_rows), codec 8's verbatim lines holding a value
// (qjson::verbatim_records).
u128 verbatim_data_rows(Kind kind, std::string_view verbatim);

// The refusal of a condition on mixed column col of f (Footer::mixed): "column 'v'
// holds an object in some records and another value in others: ..." (of one whose
// objects are always empty, "... holds an empty object in every record ...").
std::string mixed_column_message(const Footer& f, size_t col);

// The stored bytes of one block.
using BlockBytes = std::function<std::string(const IndexEntry& e)>;

// The blocks of a "blocks" stream held in memory (a range past its end cut short).
BlockBytes blocks_in(std::string_view blocks);

// The records of the verbatim lines (verbatim_records.h) of a CSV table of two or more
// columns or an NDJSON archive whose meta names its columns' paths; null for any other
// archive and without row_modes. meta errors as the codec's parser gives them.
// With index and block (a CSV table's), the structured lines of records that hold a
// line break in their first or last field are read from their blocks (decoded through
// block_decompress with max_block_out) and joined with them. For NDJSON, the template
// (the stream of that name; empty when absent) gives the objects of the table's shape,
// and with index and block a stored column of a key that holds an object elsewhere is
// read to learn whether it holds more than nulls (json_records).
std::shared_ptr<const VerbatimRecords> read_records(Kind kind, std::string_view meta, std::string_view verbatim,
                                                    std::string_view row_modes, std::string_view index = {},
                                                    const BlockBytes* block = nullptr,
                                                    uint64_t max_block_out = uint64_t{1} << 32,
                                                    std::string_view template_stream = {});

// Parses meta and index with the codec's own parsers (their errors propagate) and
// counts the rows of verbatim (the "verbatim" stream; empty when absent); with
// row_modes (the stream of that name), a table of one column also finds its blank
// rows (Footer::blank_rows), and the verbatim records are read (Footer::records), an
// NDJSON archive's with its template (read_records).
Footer parse_footer(Kind kind, std::string_view meta, std::string_view index, std::string_view verbatim = {},
                    std::string_view row_modes = {}, const BlockBytes* block = nullptr,
                    uint64_t max_block_out = uint64_t{1} << 32, std::string_view template_stream = {});

// The number of columns a column index may name: 0 .. columns(f) - 1.
inline size_t columns(const Footer& f) { return f.coltypes.size(); }

// The columns of the file as its meta counts them, or the columns of an NDJSON file's
// records when they are read (Footer::names).
inline u128 file_columns(const Footer& f) { return f.names.empty() ? f.ncols : f.names.size(); }

// The smallest zone minimum and largest zone maximum of an integer column over all
// row groups; nullopt for a column of another type, a file without row groups, and an
// NDJSON file with records kept verbatim (the zone maps do not bound their values).
// REQUIRES: col < columns(f). Reads the index only.
std::optional<std::pair<i128, i128>> column_bounds(const Footer& f, size_t col);

// Whether an integer column is sorted at row-group granularity: every group's zone
// minimum is at least the previous group's maximum (equal values may cross a group
// boundary). False for other types, for a file without row groups, and for an NDJSON
// file with records kept verbatim.
// REQUIRES: col < columns(f).
bool is_monotonic(const Footer& f, size_t col);

// The streams a query reads besides the footer.
struct QueryStreams {
  std::string_view index;
  std::optional<std::string_view> blocks;  // nullopt: every block comes through fetch
  std::string_view bloom;                  // empty when absent
};

// Runs the columnar query (codecs/qcolumnar/query.h) on the file's footer: pruning,
// block fetch or cut, decode and row tests are the codec's. Errors as run_query's;
// for codec 8 its messages carry the qjson codec's prefix ("qjson: ",
// "qjson index: ") instead of the columnar one. Matchers and projection name the
// columns of f (Footer::names): a column no structured line holds is a missing value
// in every structured row, which no matcher takes. A file with rows not searched
// (Footer::not_searched) is refused before any block is read, unless lines is given:
// ValueError unread_records_message; so is a matcher on a mixed column (Footer::mixed):
// ValueError mixed_column_message. A mixed column whose object the table's shape writes
// (VerbatimRecords::objects) is answered in the structured rows with that object's
// text, made of the cells of the stored columns inside it.
// With header_is_row, a first line the file records as its header row is a row like
// the others (and, as every line of such a scan is a row, the blank rows of
// Footer::blank_rows are not added); without it, a scan without matchers answers the
// blank rows too, each in its place (blank_rows.h add_blank_rows). The verbatim
// records that pass the matchers are answered too (add_verbatim_records).
//
// With lines (the lines of an appendable table's segment, line_records_of or
// segment_records_of; header_is_row is then taken as set), every stored line is a row
// or a line of one: the lines stored verbatim are answered from lines instead of the
// records, each record with the fields it has, and the structured lines a record of
// lines holds are no rows of their own. A column
// past the table's names a field that only lines of more fields have: a matcher on it
// passes no structured row, and a projected one is absent (pushdown::absent_cell) where
// a row does not have it; without a projection a line gives all its fields, and the
// answer holds rows of their own widths when one has another number of fields
// (QueryResult::row_ends).
//
// With a window (not with lines), the answer holds the rows of its row groups alone,
// with the blank rows and verbatim records placed among their lines (the records after
// the last structured line with the window that reaches the end): the answers of
// windows that cover the groups in order, put one after the other, are the answer of
// the whole scan. s.blocks then holds the blocks payload from window.blocks_base on.
qcolumnar::QueryResult run_scan(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                                std::optional<std::vector<int64_t>> projection, int64_t workers,
                                uint64_t max_block_out, const qcolumnar::BlockFetch* fetch = nullptr,
                                bool header_is_row = false,
                                const std::shared_ptr<const VerbatimRecords>& lines = nullptr,
                                const qcolumnar::GroupWindow& window = {});

// Whether the values of column col of f (numbered as Footer::names numbers them) leave
// as JSON texts, as a SQL engine reading the file (DuckDB read_json) types the field
// (json::KindTally): they mix kinds (a number and a string, a boolean and a number, an
// object and anything else) or hold arrays. A mixed column (Footer::mixed) does; no
// column of a table does. Reads what it must, until the values tell: the values of the
// records kept verbatim, and the blocks of a stored text column, one at a time, through
// fetch or from s.blocks (decoded through block_decompress with max_block_out).
// REQUIRES: col < columns(f).
bool json_text_column(const Footer& f, const QueryStreams& s, size_t col, uint64_t max_block_out,
                      const qcolumnar::BlockFetch* fetch = nullptr);

// Gives see() the values of column col of f (numbered as Footer::names numbers them) as
// run_scan (on workers threads) answers them, in the order of the file, a window of a
// few row groups at a time, until see() returns false; false when it did. A window is
// one group, then twice as many as the one before, at most 16, and no more than the
// groups read so far tell an eighth of the memory budget (memory_budget.h) holds: the
// cells a window holds (their views in the scan's answer and the decoded blocks they
// point into) are freed before the next is read, whatever the size of the file.
// REQUIRES: col < columns(f).
bool each_column_window(const Footer& f, const QueryStreams& s, size_t col, int64_t workers, uint64_t max_block_out,
                        const qcolumnar::BlockFetch* fetch,
                        const std::function<bool(const std::vector<std::string_view>&)>& see);

// A scan (run_scan without lines) answered a window of row groups at a time, so that
// an answer holds one window of rows, however many rows match. Windows are cut as
// each_column_window cuts them (one group, then twice as many as the one before, at
// most 16, and no more than the groups read so far tell an eighth of the memory budget
// holds); the answers of the windows, one after the other, are the answer of the whole
// scan, and stats() of them all read, its statistics. With records, the windows are
// those of scan_records (an NDJSON archive's whole records; projection unused). f, s
// and fetch must outlive it.
class ScanWindows {
 public:
  ScanWindows(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
              std::optional<std::vector<int64_t>> projection, int64_t workers, uint64_t max_block_out,
              const qcolumnar::BlockFetch* fetch = nullptr, bool records = false);

  // The answer of the next window (a window may answer no row); nullopt after the last.
  // The scan's errors pass through.
  std::optional<qcolumnar::QueryResult> next();

  // The statistics of the windows answered so far, as one scan of them counts them:
  // after the last, those of the whole scan.
  const pushdown::ScanStats& stats() const { return stats_; }

 private:
  const Footer& f_;
  QueryStreams s_;
  std::vector<pushdown::Matcher> matchers_;
  std::optional<std::vector<int64_t>> projection_;
  int64_t workers_;
  uint64_t max_block_out_;
  const qcolumnar::BlockFetch* fetch_;
  size_t nrg_, first_ = 0, width_ = 1;
  uint64_t room_;
  bool records_, done_ = false;
  pushdown::ScanStats stats_;
};

// Whether column col of f (numbered as Footer::names numbers them) is of truth values,
// as a SQL engine reading the file types a column BOOLEAN: every value that is not
// missing is one (a table's: pushdown::engine_boolean of its value, of its text
// without one layer of double quotes where cells are their text; NDJSON's: true or
// false), and one value at least is. Reads the column's values as run_scan answers them,
// a few row groups at a time (each_column_window), until one
// tells: a column of other values costs about its first block.
// REQUIRES: col < columns(f).
bool boolean_column(const Footer& f, const QueryStreams& s, size_t col, uint64_t max_block_out,
                    const qcolumnar::BlockFetch* fetch = nullptr);

// The type of the values of column col of f (numbered as Footer::names numbers them)
// when they are dates or timestamps, as a SQL engine reading the file (DuckDB
// read_json) types a field of strings (pushdown::TemporalTyping, given the strings in
// the order of the file); nullopt for any other column of f (a value other than a
// string or null, a string that is neither, no value at all). A table's text column is
// typed as a SQL engine reading the CSV types it (pushdown::CsvTemporalTyping, as the
// exports type it), read in the order of the file until a value rules out every type.
// Reads what it must, once: the values of the records kept verbatim, then the
// column's values as run_scan (on workers threads) answers them, in the order of the
// file, a few row groups at a time as boolean_column reads them, until a value rules out
// every type.
// REQUIRES: col < columns(f).
std::optional<pushdown::TemporalType> json_temporal_column(const Footer& f, const QueryStreams& s, size_t col,
                                                           uint64_t max_block_out, int64_t workers,
                                                           const qcolumnar::BlockFetch* fetch = nullptr);

// What a question about each column of one reader's footer (json_text_column,
// json_temporal_column) answers, learnt once, the first time a column is asked for.
// Thread-safe; two threads that ask for one column at once may both learn it.
template <class Answer>
class ColumnMemo {
 public:
  Answer get(size_t col, const std::function<Answer()>& learn) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (col < known_.size() && known_[col]) return *known_[col];
    }
    const Answer answer = learn();
    std::lock_guard<std::mutex> hold(mu_);
    if (col >= known_.size()) known_.resize(col + 1);
    known_[col] = answer;
    return answer;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<Answer>> known_;  // per column: the answer once learnt
};
using JsonColumnMemo = ColumnMemo<bool>;

// The records of an NDJSON archive (codec 8) that pass every matcher, each answered as
// one cell, its text as the file holds it (json_record.h record_text): a structured
// line from the template's segments (Footer::segments) and its cells, a record kept
// verbatim as its line; in the order of the file. The rows, the statistics and the
// refusals are run_scan's without a projection, and so is a window of row groups (the
// records kept verbatim placed among its lines, those after the last structured line
// with the window that reaches the end). ValueError for an NDJSON archive without its
// template.
// Of a table (codec 7), the rows run_scan answers without a projection, each as the
// text of its record as the file holds it, without the line feed that ends it: a
// structured row's cells as its blocks store them (quotes, line breaks inside quoted
// fields, the CR of a CR LF line end) joined by the delimiter, a record kept verbatim
// (a row kept whole among them) as its lines (VerbatimRecords::records), a blank row
// of a table of one column empty.
qcolumnar::QueryResult scan_records(const Footer& f, const QueryStreams& s, std::vector<pushdown::Matcher> matchers,
                                    int64_t workers, uint64_t max_block_out,
                                    const qcolumnar::BlockFetch* fetch = nullptr,
                                    const qcolumnar::GroupWindow& window = {});

// The lines of a table (codec 7) stored verbatim as line_records reads them, with the
// table's delimiter and cell rule; no record for a file that holds none (an empty
// input among them). row_modes and verbatim are the streams of those names.
std::shared_ptr<const VerbatimRecords> line_records_of(const Footer& f, std::string_view row_modes,
                                                       std::string_view verbatim);

// The lines of a segment of a table (codec 7) as segment_records reads them, its
// batches ending after each line of cuts; the structured lines it asks for are read
// from their blocks (index: the stream of that name, decoded through block_decompress
// with max_block_out). No record for a file of another codec.
std::shared_ptr<const VerbatimRecords> segment_records_of(const Footer& f, std::string_view row_modes,
                                                          std::string_view verbatim, std::string_view index,
                                                          const qcolumnar::LineRanges& cuts, const BlockBytes& block,
                                                          uint64_t max_block_out);


// The header record of a table (codec 7) whose cells are CSV values and whose first
// record the archive records as its header row, as the file holds it (as scan_records
// gives a record: its delimiters, quotes and line breaks, without the line feed that
// ends it); none for any other archive and for a table without row groups. Decodes
// block (0, c) of every column through block_decompress with max_block_out, unless the
// header was read with the verbatim lines.
std::optional<std::string> header_record(const Footer& f, const BlockBytes& block, uint64_t max_block_out);

// The column names of a table (codec 7), as its meta records them: the names of its
// header row (header_value: CSV values, no byte-order mark, no blanks around them)
// when it has one; none when its cells are CSV fields and it has no header row (its
// first row is data); the texts of its first structured row when its cells are plain
// text (a layout without the cell record). None too when it has no row group.
// Decodes block (0, c) of every column through block_decompress with
// max_block_out.
std::optional<std::vector<std::string>> table_names(const Footer& f, const BlockBytes& block,
                                                    uint64_t max_block_out);

}  // namespace qz7::readers
