// What both reader modules share on Python objects: the NotQueryable class, the
// column-reference rules, scans turned into (rows, stats), the schema mapping and
// the error translation.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pybridge/objects.h"
#include "readers/common/footer.h"

namespace qz7::readers::py {

namespace py = pybind11;

inline constexpr const char* NOT_QUERYABLE_DOC =
    "Raised when a file is not a queryable QZ-7 container (qcolumnar or qjson).";

// The columnar codec's decode settings as its module holds them now (tests may change
// them): the decode worker count and the block decode ceiling (a negative ceiling is 0).
int64_t decode_workers();
uint64_t max_block_out();

// Registers, for the calling module, the translation of the support library's
// errors, the container errors (QZ7Error, UnicodeDecodeError for stream names),
// TruncatedVarint (EOFError) and CutShort (IndexError), the last two with the reason
// that the archive is cut short.
void install_reader_error_translators();

// Runs the opening of an archive by a reader (its head, stream directory, footer and
// names). An error that says the archive is damaged reaches the caller as QZ7Error
// with the damage in the user's terms ("damaged archive: stream directory
// unreadable"), the original error as its cause; NotQueryable, QZ7Error, file errors,
// memory and interrupts pass unchanged.
void open_archive(const std::function<void()>& open);

// Raises qz7reader.NotQueryable(message).
[[noreturn]] void raise_not_queryable(const std::string& message);

// The in-memory reader's refusal: the kind of a file whose first bytes are head
// (at least five wanted) when it opens with MAGIC and a codec id that codec_ids
// gives "qcolumnar" or "qjson"; otherwise NotQueryable naming path by its repr.
Kind queryable_kind(py::handle codec_ids, std::string_view head, py::handle path);

// A new reference as an object; the pending Python error when it is null. a == b as
// the interpreter compares them.
using qz7::py::equals;
using qz7::py::steal;

// repr(obj) as UTF-8.
std::string repr_text(py::handle obj);

// Which queryable codec a codec id names, by the ids CODEC_ID (a mapping of module
// qz7 or of a reader module) gives "qcolumnar" and "qjson"; nullopt for any other id.
std::optional<Kind> kind_of_id(py::handle codec_ids, int id);
inline const char* kind_name(Kind k) { return k == Kind::qjson ? "qjson" : "qcolumnar"; }

// The text form of a column reference: the str itself, else str(col).
py::str reference_text(py::handle col);

// streams[name] of a stream set mapping: MissingStream(name) when it has no such
// stream (the archive is damaged).
py::object required_stream(py::handle streams, const char* name);

// The digit rule of column references: when text, without its leading "-"
// characters, is not empty and holds only digit characters (str.isdigit), the
// integer int(text) gives (ValueError "column '--3' is neither a column index nor a
// column name" when int() refuses it, as for "--3" or superscript digits); otherwise a
// null object.
py::object digit_reference(py::handle text);

// The position of the name equal to text in names (a list), or -1 when none is; a
// name that more than one column bears is KeyError (ambiguous_name_message). With
// paths (the names are the paths of NDJSON records' fields), a text that no name
// equals but that ends exactly one path after a "." (mag for properties.mag) is the
// position of that path; one that ends several is KeyError naming them
// (ambiguous_path_end_message).
Py_ssize_t name_position(py::handle names, py::handle text, bool paths = false);

// The alias rule of column references: "c" or "C" followed by digit characters
// (str.isdigit) names the column of that number (c0 the first); a null object for any
// other text; ValueError "column 'c²' is neither a column index nor a column name" for
// digits that int() does not read.
py::object column_alias(py::handle text);

// The column index of a reference by the readers' common rule: an int as it is, a
// text by the digit rule, else the position of the equal name in names (the reader's
// column_names(), None for none; name_position's KeyError for a name several columns
// bear; paths as name_position takes it), else by the alias rule a number below ncols;
// KeyError "unknown column/field " + repr(col) + "; available: " + repr(names) (or
// "use integer indices") otherwise.
py::object resolve_by_names(py::handle col, py::handle names, uint64_t ncols, bool paths = false);

// A column given to a statistics method as a list index is given: an integer
// (bool included) from 0 to ncols - 1. A non-integer is the interpreter's TypeError
// for list indices; any other integer, negative ones included, an IndexError.
size_t column_index(py::handle col, size_t ncols);

// The columns of a Python type table (a list of ints).
py::list coltypes_list(const Footer& f);

// The mixed columns of f (Footer::mixed) as a list of ints.
py::list json_columns(const Footer& f);

// Runs a scan: where is None or a mapping {column index: predicate}, normalised by
// the columnar codec; select None or a sequence of column indices. The GIL is released
// while blocks are fetched, decoded and tested. Returns (rows, stats): rows a list of
// tuples of Latin-1 cell texts, stats the ScanStats dict in the codec's key order.
// header_is_row and lines as run_scan's; with lines, coltypes may name columns past the
// table's (the fields of longer lines).
py::tuple scan(const Footer& f, py::handle coltypes, const QueryStreams& streams, py::handle where,
               py::handle select, int64_t workers, const qcolumnar::BlockFetch* fetch = nullptr,
               bool header_is_row = false, const std::shared_ptr<const VerbatimRecords>& lines = nullptr);

// A scan of an NDJSON archive's whole records (scan_records): where as scan takes it;
// rows of one cell each, the record's text as the file holds it.
py::tuple scan_records(const Footer& f, py::handle coltypes, const QueryStreams& streams, py::handle where,
                       int64_t workers, const qcolumnar::BlockFetch* fetch = nullptr);

// Every cell of column col (an index the scan takes) over every row of the file, as
// scans read them, compactly (no object per cell): (data, ends, values, json) with data
// the cells back to back as bytes, ends the offset in data where each cell ends (a
// little-endian 64-bit integer each, as bytes), values whether the cells are a table's
// values (its cells read as CSV fields), json whether they are NDJSON value texts. What
// a caller that types a column by its cells reads. One scan of the column, without the
// GIL.
py::tuple column_cells(const Footer& f, const QueryStreams& streams, py::handle col, int64_t workers,
                       const qcolumnar::BlockFetch* fetch = nullptr);

// column_cells a window of row groups at a time (footer.h each_column_window): calls
// see(data, ends, values, json) for each window in the order of the file, the window's
// cells as column_cells gives them, until see returns a false value. What a caller that
// types a column by its cells reads within the memory budget: one window of the column
// is held at once. The GIL is released while each window is read.
void column_windows(const Footer& f, const QueryStreams& streams, py::handle col, int64_t workers, py::handle see,
                    const qcolumnar::BlockFetch* fetch = nullptr);

// What a reader adds to the statistics dict of a scan once it is over (the bytes it
// read from its file); empty: nothing.
using StatsFinish = std::function<void(py::dict&)>;

// The most rows one list of scan_batches holds.
inline constexpr size_t kBatchRows = 4096;

// A scan as scan runs it (where and select alike), answered a window of row groups at
// a time (footer.h ScanWindows), so that what it holds does not grow with the rows it
// matches: an iterator of lists of rows, each list at most kBatchRows rows as scan
// gives them, in the order of the file; its "stats" once the last list is given are
// scan's stats dict (finish adds the reader's), its "rows" the rows given so far. With
// records, a scan of whole records (scan_records), a window at a time too. owner (the reader
// f and streams belong to) is kept with it, and so are fetch (empty: blocks come from
// streams) and finish. The GIL is released while each window is read. The reader
// modules bind its class (bind_scan_batches).
py::object scan_batches(py::object owner, const Footer& f, py::handle coltypes, const QueryStreams& streams,
                        py::handle where, py::handle select, int64_t workers, bool records = false,
                        qcolumnar::BlockFetch fetch = {}, StatsFinish finish = {});
void bind_scan_batches(py::module_& m);

// The docstring of the readers' _scan_batches.
inline constexpr const char* kScanBatchesDoc =
    "scan a few row groups at a time: an iterator of lists of rows (the rows of scan, in order), whose stats, "
    "once the last list is given, are scan's; with records, _scan_records's rows.";

// The docstring of the readers' _column_windows.
inline constexpr const char* kColumnWindowsDoc =
    "Calls see(data, ends, values, json) with the cells of a column a few row groups at a time, as "
    "_column_cells gives them, until see returns a false value.";

// The structured rows of a parsed meta mapping: its "n_struct", one less when the meta
// records a header row (its "header" is true), whose line holds the column names.
py::object structured_rows(py::handle meta);

// The data rows of a queryable file of kind k: its structured rows (structured_rows)
// and the rows its "verbatim" stream holds (verbatim_data_rows; none when streams has
// no such bytes). A table's header line is no row; blank lines are none either, but
// in a table of one column (blank_rows.h). Records read from the verbatim lines count
// once each, however many lines they take, structured lines among them included: from
// footer's records when given, else read here (a CSV table's structured lines of such
// records from its "blocks" stream when streams holds it).
// With unread, the records read from the verbatim lines that could not be read as rows
// of the table (VerbatimRecords::unread) go there too.
py::object data_rows(Kind k, py::handle meta, py::handle streams, const Footer* footer = nullptr,
                     u128* unread = nullptr);

// The schema mapping of a queryable container (with "unread", the records stored
// verbatim that no query can answer as rows: an archive that holds any answers no
// query), from its parsed meta mapping, the
// length of its blocks stream (KeyError('blocks') when there is none), and, for
// codec 8, fields_of; with footer, an NDJSON file whose records it reads has the
// columns of its records (Footer::names: their count, types and names).
py::dict schema_dict(Kind kind, py::handle meta, std::optional<uint64_t> blocks_len, py::handle codec,
                     py::handle streams, const Footer* footer = nullptr);

// Whether an archive of size bytes is read by seeking rather than whole within budget:
// when it is larger than a quarter of it, where the in-memory reader's copies of the
// file would take most of the budget.
bool reads_by_seeking(uint64_t size, uint64_t budget);

// A reader of the queryable archive at path for an answer: the in-memory reader
// (qz7reader.QZ7Reader), or, for a regular file that reads_by_seeking within budget
// (the budget in force when none is given), the seek reader
// (qz7_rangereader.RangeReader), which holds only the blocks an answer touches, so that
// the archive's size does not decide an answer's memory.
py::object answer_reader(py::handle path, std::optional<uint64_t> budget = std::nullopt);

// The figures of a scan as the in-memory reader gives them: those the seek reader
// adds of the file (its size, the bytes read from it) left out.
py::dict reader_stats(py::handle stats);

// A list of Latin-1 texts.
py::list text_list(const std::vector<std::string>& texts);

// The contents of a bytes object, in place.
inline std::string_view bytes_view(py::handle b) {
  return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// A new codec object of the reader module self for a file of kind k (its
// QueryableJSON or QueryableColumnar).
py::object codec_for(py::handle self, Kind k);

// The field names of an NDJSON file: with footer, the names of the columns of its
// records when it reads them (Footer::names), else codec.field_names(streams); None
// for a table.
py::object fields_of(Kind k, py::handle codec, py::handle streams, const Footer* footer = nullptr);

// What a reader's scans run on: the parsed footer, its type table as a Python list,
// and the streams, whose views point into the bytes objects held here (so they stay
// valid without the GIL for as long as this lives).
class ScanFooter {
 public:
  // meta and index are bytes objects; bloom is codec 7's "bloom" stream as a bytes
  // object, or a null object when there is none; verbatim the "verbatim" stream, or a
  // null object; row_modes the "row_modes" stream, or a null object (then a table
  // of one column answers no blank row). The footer parser's errors pass.
  // block: the table's blocks, from which the structured lines of records holding a
  // line break in their first or last field are read (read_records); null: none read.
  // template_stream: an NDJSON archive's "template" stream as a bytes object, or a null
  // object (read_records).
  ScanFooter(Kind kind, py::handle meta, py::handle index, py::handle bloom, py::handle verbatim,
             py::handle row_modes, const BlockBytes* block = nullptr, py::handle template_stream = py::handle());

  Footer footer;
  py::list coltypes;
  QueryStreams streams;  // index and bloom set here; blocks left to the reader
  mutable JsonColumnMemo json_memo;  // json_column's answers
  mutable ColumnMemo<std::optional<pushdown::TemporalType>> temporal_memo;  // temporal_column's answers
  mutable ColumnMemo<bool> boolean_memo;  // boolean_column's answers

 private:
  py::object held_index_, held_bloom_;
};

// Whether the values of column col (an index the scan takes) leave as JSON texts
// (json_text_column), learnt once per footer (ScanFooter::json_memo); the GIL is
// released while blocks are fetched and decoded. A column index outside the columns is
// the IndexError of column_index.
bool json_column(const ScanFooter& f, py::handle col, const qcolumnar::BlockFetch* fetch = nullptr);

// The type of the values of column col (an index the scan takes) when they are dates or
// timestamps (json_temporal_column, on streams as column_cells takes them), as (type name, format) (pushdown::temporal_type_name,
// temporal_format_text); None for any other column. Learnt once per footer
// (ScanFooter::temporal_memo), reading on workers threads with the GIL released. A
// column index outside the columns is the IndexError of column_index.
py::object temporal_column(const ScanFooter& f, const QueryStreams& streams, py::handle col, int64_t workers,
                           const qcolumnar::BlockFetch* fetch = nullptr);
// Whether column col (an index the scan takes) is of truth values, as a SQL engine
// reading the file types a column BOOLEAN (footer.h boolean_column), learnt once per
// footer (ScanFooter::boolean_memo); the GIL is released while blocks are fetched and
// decoded (on streams as column_cells takes them). A column index outside the columns
// is the IndexError of column_index.
// The column names of a table (footer.h table_names), its blocks read through fetch
// and decoded with the GIL released.
std::optional<std::vector<std::string>> table_names(const Footer& f, const qcolumnar::BlockFetch& fetch);

bool boolean_column(const ScanFooter& f, const QueryStreams& streams, py::handle col,
                    const qcolumnar::BlockFetch* fetch = nullptr);

// The header record of a table as the file holds it (footer.h header_record) as bytes,
// or None; its blocks read through fetch and decoded with the GIL released.
py::object header_record(const Footer& f, const qcolumnar::BlockFetch& fetch);

// The docstring of the readers' _header_record.
inline constexpr const char* kHeaderRecordDoc =
    "The header record of a table as the file holds it (bytes, without its line end), or None when the archive "
    "records no header row or its cells are not CSV fields.";

// The type its writer recorded for column col (an index the scan takes) of a table
// (Footer::recorded), as (arrow_export::ValueType kind, whether every value is a bare
// integer); None when the archive records none. A column index outside the columns is
// the IndexError of column_index.
py::object recorded_type(const ScanFooter& f, py::handle col);

// The docstring of the readers' _recorded_type.
inline constexpr const char* kRecordedTypeDoc =
    "The type the archive's writer learnt a column to have from all its cells, as (kind, bare integers), or None.";

// The docstring of the readers' _boolean_column.
inline constexpr const char* kBooleanColumnDoc =
    "Whether a column is of truth values, as DuckDB types a column of true and false BOOLEAN (learnt once, "
    "reading its values until one tells).";

// The "bloom" stream of a stream dict that a scan of kind k reads: for codec 7 the
// dict's bytes object when it holds one, else (and always for codec 8) a null object.
py::object bloom_stream(Kind k, py::handle streams);

// The stream `name` of a stream dict as a bytes object, or a null object.
py::object bytes_stream(py::handle streams, const char* name);

// The "verbatim" stream of a stream dict as a bytes object, or a null object.
inline py::object verbatim_stream(py::handle streams) { return bytes_stream(streams, "verbatim"); }

}  // namespace qz7::readers::py
