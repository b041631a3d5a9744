// The records a queryable codec keeps verbatim, read as the file's own reader reads
// them, so that every scan answers them with the structured rows.
//
// The encoders keep a line verbatim when it does not have the table's shape: a CSV
// record whose quoted field holds a line break is cut into lines of fewer cells, an
// NDJSON record with a key left out or in another order has another template. Such a
// record is read here from the stored lines: a CSV record as RFC 4180 reads it (lines
// joined while a quoted field is open, quotes removed, the CR of a CR LF line end not
// part of the last cell), an NDJSON record as JSON (each value taken by the path of
// its keys, a missing key a null, a key no structured line holds a column of its own).
// A record that cannot be read as a row of the table (another number of fields, no
// JSON object) is counted, never dropped in silence: scans report it as not searched,
// or refuse (NDJSON), and exports refuse.
//
// The lines of an appendable table's segment are read here too: each line of a batch
// is a row with the fields it has, however many, except the lines of a record whose
// quoted field closes in a later line of the same batch (before a delimiter or a line's
// end, qcolumnar::RecordFollower), which are one row (segment_records); a segment
// written before its table said where that holds has every line a row (line_records).
//
// Plain C++; the records own their text, so a footer that holds them is self-contained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/cells.h"
#include "codecs/qcolumnar/layout.h"
#include "codecs/qcolumnar/query.h"
#include "codecs/qjson/splitter.h"
#include "framework/pushdown/predicates.h"
#include "readers/common/blank_rows.h"

namespace qz7::readers {

struct VerbatimRecords {
  std::string text;                  // the verbatim stream, which the cells point into
  std::list<std::string> values;     // cell values made here (doubled quotes undone)
  // Cells per record: a CSV table's columns; an NDJSON archive's stored columns and,
  // after them, the columns only these records hold (extra).
  size_t width = 0;
  std::vector<uint64_t> places;      // per record: the structured lines before it
  std::vector<std::string_view> cells;  // CSV: places.size() x width, row-major (or as ends says)
  // Records of widths of their own (line_records): per record, where its cells end in
  // cells; empty when every record has width cells.
  std::vector<size_t> ends;
  size_t widest = 0;  // the most cells a record has
  // Cells are the fields' text (a table whose cells are their text): matchers read them
  // as text (Matcher::accepts), not as values.
  bool text_cells = false;
  // Cells are JSON value texts (an NDJSON archive), else CSV values.
  bool json = false;
  // NDJSON: the values each record holds, by column ascending (a key it lacks has
  // none): record k's are entries[starts[k] .. starts[k + 1]).
  struct Entry {
    size_t column;
    std::string_view value;
  };
  std::vector<Entry> entries;
  std::vector<size_t> starts{0};
  // Per record, its text as the file holds it, which a scan answers as column kRecord:
  // NDJSON's json_record.h record_text; a CSV table's record (csv_records) with the
  // line breaks inside its quoted fields and the CR of a CR LF line end, without the
  // line feed that ends it.
  std::vector<std::string_view> records;
  static constexpr size_t kRecord = SIZE_MAX;
  // NDJSON: the paths of the columns that no structured line holds, in order of first
  // appearance: column width - extra.size() + k is extra[k].
  std::vector<std::string> extra;
  // NDJSON: the columns in the order a SQL engine reading the file (DuckDB read_json)
  // gives the union of the records' keys: first seen first, and a key new to an object
  // after that object's other keys. order[p] is the column at place p; empty when
  // that is the columns' own order. Stored columns that are no column of the records
  // (inside a mixed column, or nulls where other records hold an object) have no place.
  std::vector<size_t> order;
  // NDJSON: the columns of keys that hold an object in some records and another value
  // (not null) in others, ascending. Each is one column, as the engine reads such a key:
  // its value in a record is the JSON text of what the record holds there, an object
  // whole; no column is made of the values inside those objects.
  std::vector<size_t> mixed;
  // NDJSON: the mixed columns of keys whose objects hold no key in any record (always
  // {}, where they are not null or missing), ascending: the engine reads such a key as
  // a column too, of maps without entries.
  std::vector<size_t> empty_objects;
  // NDJSON: the mixed columns whose object the table's shape writes (a column of the
  // records, one of extra): in a structured line its value is the template's text
  // around the cells of the stored columns first, first + 1, ...: pieces[0], the cell
  // of column first, pieces[1], ..., the last piece.
  struct ObjectColumn {
    size_t column;
    size_t first;
    std::vector<std::string> pieces;
  };
  std::vector<ObjectColumn> objects;
  // Records the stream holds that could not be read as rows of the table.
  uint64_t unread = 0;
  // The verbatim lines the records hold (line_records, segment_records): each line is
  // in one record.
  uint64_t lines_read = 0;
  // Structured lines (numbered among the structured lines, a header row included),
  // ascending, that are lines of a record read here: a quoted field holding a line
  // break whose first or last line has the table's cell count. Scans answer the record,
  // never these lines as rows.
  std::vector<uint64_t> absorbed;
  // The header row's values when it is such a record (a line break in a column name),
  // and its text as records holds a record's.
  std::optional<std::vector<std::string>> header;
  std::optional<std::string_view> header_text;

  size_t size() const { return places.size(); }
  // The rows a scan answers before record k: the structured lines before it but the
  // header row (header_row) and the lines a record absorbed.
  uint64_t rows_before(size_t k, bool header_row) const;
  // The cell of record k in column c; empty for a value the record does not hold;
  // the record's text for column kRecord.
  std::string_view cell(size_t k, size_t c) const;
  // The number of cells of record k, and the first of them.
  size_t width_of(size_t k) const { return ends.empty() ? width : ends[k] - (k ? ends[k - 1] : 0); }
  const std::string_view* row(size_t k) const {
    return cells.data() + (ends.empty() ? k * width : k ? ends[k - 1] : 0);
  }
};

// The text of structured line k (numbered among the structured lines, a header row
// included) as the file has it: with whole, its cells joined by the delimiter, else its
// last cell alone (which tells whether the line leaves a quoted field open).
using StructuredLine = std::function<std::string(uint64_t k, bool whole)>;

// The records of a CSV table's verbatim lines. row_modes: one byte per line, 1 for a
// structured line; verbatim: the verbatim lines joined by "\n". Blank lines are no
// records (a table of one column answers its blank rows apart, blank_rows.h). The quote
// state is followed across the structured lines too, with line: a structured line that
// leaves a quoted field open before a verbatim line, and a structured line met while a
// record's quoted field is open, are lines of that record (VerbatimRecords::absorbed);
// line is asked for no other line, and only the first such record of a file whose
// first line is its header row is that row (VerbatimRecords::header, header set).
// Without line, a record whose quoted field is still open when a structured line
// comes is unread; so is a record still open at the end.
std::shared_ptr<const VerbatimRecords> csv_records(std::string_view row_modes, std::string_view verbatim,
                                                   std::string_view delim, size_t ncols, bool header = false,
                                                   const StructuredLine* line = nullptr);

// The verbatim lines of a table whose every line is a row (an appendable table's
// segment), each a record of its own, never joined with another: its fields cut from
// the line as the table's cells are (cells: with CSV values and quotes, the RFC 4180
// fields of the line, a quoted field not closed running to its end; otherwise at every
// delimiter) and each read by the cell rule (qcolumnar::cell_value); a blank line is
// one empty field. row_modes and verbatim as csv_records takes them; delim the table's
// delimiter (none: a line is one field). ValueError when row_modes names more verbatim
// lines than the stream holds (a damaged file).
std::shared_ptr<const VerbatimRecords> line_records(std::string_view row_modes, std::string_view verbatim,
                                                    std::string_view delim, const qcolumnar::CellRule& cells);

// The lines of an appendable table's segment, read as the table reads each batch it
// holds (qcolumnar::RecordFollower): the lines of a record whose quoted field closes in
// a later line of its batch, before a delimiter or the line's end, are one record, with
// the fields of the whole record, and its structured lines are
// VerbatimRecords::absorbed; every other line stored verbatim is a record of its own as
// line_records reads it, so a quote still open where its batch ends, or one that ends
// its field before other text, leaves each line of its record a row (a structured one
// stays a row of the blocks). A batch ends after
// each line of cuts (line numbers of the segment) and after the last line. row_modes,
// verbatim, delim and cells as line_records takes them; line gives the text of a
// structured line. Without CSV fields (cells) this is line_records. ValueError as
// line_records gives it.
//
// Only the structured lines a record may hold are asked for: the encoder keeps every
// line of a record of several lines verbatim, except one that starts on its first line
// (which may be a header row), so the state it read the text in (no batch ends, and a
// quoted field closed by any quote that is not doubled) tells which structured lines
// can be in a record: a line that opens a record from a closed state opens the
// encoder's field too. Where that state and the record's differ (after a batch that
// ended inside a quoted field, or a record that a quote before other text broke), the
// lines are asked for until they agree again.
std::shared_ptr<const VerbatimRecords> segment_records(std::string_view row_modes, std::string_view verbatim,
                                                       std::string_view delim, const qcolumnar::CellRule& cells,
                                                       const qcolumnar::LineRanges& cuts, const StructuredLine& line);

// Whether stored column c holds a value other than null in some structured line.
using StoredHoldsValue = std::function<bool(size_t c)>;

// The records of an NDJSON archive's verbatim lines, each read as JSON
// (json_record.h; the file's first line without the byte-order mark that may begin
// it) and matched to the columns by its value paths (paths: one per stored
// column, qjson::field_paths); a path no stored column has is a column of its own
// (VerbatimRecords::extra), and the columns are placed as the engine orders them
// (VerbatimRecords::order). Lines of punctuation alone (the brackets of a JSON array,
// blank lines) are no records; an empty object is one. row_modes: one byte per line, 1
// and up (a structured line with a tail) structured; a mode of 2 and up whose tail is
// missing counts as structured here too, as its place only.
// A key that holds an object in some records (or in the table's shape, objects: the
// template's, qjson::template_objects) and another value in others is one column of
// JSON texts (VerbatimRecords::mixed, ::objects); one that holds null where others hold
// an object adds no column, unless no record holds a key inside its objects (they are
// empty): then it is one column of their JSON texts (VerbatimRecords::empty_objects).
// holds_value tells whether a stored column of such a key holds more than nulls;
// without it, every stored column is taken to.
std::shared_ptr<const VerbatimRecords> json_records(std::string_view row_modes, std::string_view verbatim,
                                                    const std::vector<std::string>& paths,
                                                    const std::vector<qjson::TemplateObject>& objects = {},
                                                    const StoredHoldsValue& holds_value = nullptr);

// Puts the records that pass every matcher into the answer of a scan, each in its
// place in row order: without matchers the answer holds every structured row; with
// them, by result.row_numbers (cleared here), and after the structured rows that pass
// when it has none. result.nrows and
// stats.matched count them. header_row: the first structured line is the header row,
// no row of the answer. A matcher on a field a record does not have passes it not. A
// record gives the cells of result.projection, pushdown::absent_cell() for a field it
// does not have; with every_field (the scan named no columns) it gives all its cells,
// and a record of another width than the projection makes the answer one of rows of
// their own widths (QueryResult::row_ends). A scan that reads no column (no projection
// and no matcher) counts them in nrows only when its answer counts rows (every_field:
// always).
// With window (blank_rows.h), result holds the rows of its lines alone, and only the
// records placed among them are put in.
void add_verbatim_records(const VerbatimRecords& records, const std::vector<pushdown::Matcher>& matchers,
                          bool header_row, qcolumnar::QueryResult& result, bool every_field = false,
                          const LineWindow& window = {});

// The line an export gives when records could not be read: "N records stored verbatim
// could not be read as rows of the table".
std::string unread_records_message(u128 unread);

}  // namespace qz7::readers
