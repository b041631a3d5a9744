// Module qz7_sql's functions, between the binding file and the plain C++ parts.
//
// The statement compiler is a cold path on the interpreter's own objects: the token
// pattern _TOK is the interpreter's re pattern (Unicode \s, \w, \d), keywords are
// compared after str.upper, and messages quote user text with repr. Nothing here
// builds or runs SQL text: a statement becomes the reader's predicates and
// projection, and the reader's scan does the work.
//
// The functions look up _TOK, RangeReader, T_INT and T_DEC on module qz7_sql at each
// call; the module binds them when it loads.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace qz7::py::sql {

namespace py = pybind11;

// _tokenize(s): the texts of group 1 of _TOK matched one after the other from the
// start of s. Where no token starts and something other than white space is left:
// ValueError "parse error near " + repr(s[pos:pos + 24]).
py::list tokenize(py::handle s);

// _litval(t): ("str", text) for a token in single or double quotes (the text between
// them, each doubled quote made single), else ("num", t).
py::tuple litval(py::handle t);

// One condition as written: its column reference and, by operator, its bounds or its
// equality (literals (kind, text); null objects where the operator sets none).
struct Condition {
  py::object column, op, lo, hi, eq;
};

// A statement of the grammar
//   SELECT (* | col {, col}) [FROM name] [WHERE cond {AND cond}]
//   cond := col (= | > | >= | < | <=) value | col BETWEEN value AND value
// where col is a word, a column number or a name in double quotes, value a number
// (exponent allowed) or a text in single quotes, and keywords are matched in any case.
// select is None for "*", else the column references (quoted names without their
// quotes). The name after FROM may be any name: the archive is the table.
struct Statement {
  py::object select;
  std::vector<Condition> conditions;
};

// Parses a statement; every token is taken by the grammar or refused. ValueError
// "query must start with SELECT", "BETWEEN expects AND", "unsupported operator " +
// repr(OP), "incomplete condition after " / "incomplete statement after " + repr(the
// last token) where the statement ends early, "unexpected " + repr(token) + ": expected
// ..." for any other token out of place, or the tokenizer's.
Statement parse_statement(py::handle query);

// The record of one condition: {"lo", "lo_excl"} for > and >=, {"hi", "hi_excl"} for
// < and <=, {"lo", "hi"} for BETWEEN, {"eq"} for =.
py::dict record_of(const Condition& c);

// ValueError naming the column as written when a bound of the record ("lo", "hi")
// does not read as a number: ranges compare numbers, text compares with = only.
void check_range_numbers(py::handle written, py::handle rec);

// The record of the rows both records admit. Numbers are compared by value: the
// tighter bound wins, a strict one on a tie; a quoted literal is read as a number
// only where it meets a bound or a number (records typed by their column hold the
// numbers their literals stand for). An equality inside the bounds keeps the
// equality alone; two equalities are one where they agree (equal numbers, equal texts,
// or a text that reads as the number). Records that admit nothing give the empty range
// {"lo": 1, "hi": 0}. For a bound that must be ordered and does not read as a number,
// the ValueError of check_range_numbers naming the column as written.
py::dict merged_records(py::handle written, py::handle a, py::handle b);

// compile_sql(query) -> (select, conds): the statement parsed; conds {column reference
// as written: record}, the conditions on one reference merged, in order of first
// appearance.
py::tuple compile_sql(py::handle query);

// _build_where(reader, conds) -> {column reference: predicate}: every reference of
// conds typed through reader.coltype in order (a column the reader cannot resolve
// raises its KeyError here, before any block is read), each record as its column's
// type makes it (py_typed.h typed_record: a literal compares as a value of the column's
// type); references that the reader resolves to one column share one entry, under the
// first of them, whose record is merged_records of theirs, and whose predicate is
// record_predicate's:
//   "eq": ("=", the int or float a number spells, or the text), ("eq_text", text) for
//     a text literal on a number column whose type compares text;
//   integers (an integer column, or a column the engine types as integers): (int(lo),
//     int(hi)), exact at any size, a strict bound moved by one;
//   doubles (a decimal column, or one the engine types as DOUBLE): (float(lo),
//     float(hi)), a strict bound the next double inward;
//   text column: each bound the number its text spells, int() when it reads as one,
//     else float(); a strict bound is the nearest value inward (step_inward).
// A side without a bound is None (open). ValueError for a bound that is not a number
// of its column's kind, a literal that is no value of the column's type, and an
// integer bound of a text column outside the signed 64-bit range.
// References and equality texts reach the reader as their UTF-8 bytes (a str of one
// character per byte), as the reader's cells and names are; a KeyError of the reader
// names the reference as written.
py::dict build_where(py::handle reader, py::handle conds);

// run_sql(qz7_path, query) -> ((rows, stats), reader): opens RangeReader(qz7_path)
// first (a path that cannot be opened or queried fails before the statement is
// parsed), parses query, builds the predicates as _build_where does and calls
// reader.scan(where=..., select=...). Where the archive's schema sidecar names the
// columns of a table without a header row (parquet_bridge.load_schema), a reference
// that is one of those names stands for that column; any other reference goes to the
// reader as it is. A literal compared with a column the sidecar types as a timestamp
// without a time zone is read as a timestamp and compared with the cell text the
// table writer gives that instant; ranges on such columns, comparisons with a
// timestamp column with a time zone, and literals that are no timestamp are
// ValueErrors. On success the reader is handed over open; on any failure it is
// closed and the error passes through.
// With records, a statement of every column ("SELECT *") on NDJSON records answers
// each record whole, its one cell the record as the file holds it (the reader's
// _scan_records), for an extract.
// With batches, the answer is the reader's _scan_batches instead of (rows, stats): the
// same rows, a few row groups at a time, so that what the caller holds does not grow
// with the rows the statement matches; its stats, once every list is taken, are scan's.
py::tuple run_sql(py::handle qz7_path, py::handle query, bool records = false, bool batches = false);

// main(argv=None): argv the full vector with the program name first (None:
// sys.argv). Fewer than three items: the usage text on sys.stdout, result 2.
// Otherwise runs argv[2] on the archive argv[1] (its answer a few row groups at a
// time: what it holds does not grow with the rows it matches), prints at most 50 rows as CSV lines
// (RFC 4180: a cell holding a comma, a double quote, a CR or an LF in double quotes,
// inner quotes doubled; None as an empty field; shown as UTF-8 text with U+FFFD for
// bytes that are not), then on sys.stderr the overflow line when there are more
// (standard output holds only rows), the statistics line and print_not_searched's
// line; closes the reader; result 0. Errors of run_sql pass through before anything
// is printed.
int sql_main(py::handle argv);

// run_sql as the command line runs it: a KeyError for a column the archive does not
// have also lists the names it has ("unknown column/field 'x'; available: [...]", as
// qz7 query words it).
py::tuple run_sql_naming_columns(py::handle qz7_path, py::handle query, bool records = false, bool batches = false);

// _whole_records(qz7_path, reader): whether a statement of every column answers the
// archive's records whole, each as the file holds it (run_sql with records): the
// records of NDJSON, and those of a table whose cells are read as CSV fields, unless a
// schema sidecar names the columns of that table (its records hold no names).
bool whole_records(py::handle qz7_path, py::handle reader);

// _column_names(qz7_path, reader): the column names of the archive as the reader
// holds names (one character per UTF-8 byte): those of its schema sidecar when it
// names the columns of a table without a header row, else reader.column_names().
py::object column_names(py::handle qz7_path, py::handle reader);

// When a scan's stats count rows it could not test ("not_searched"), writes
// "N rows not searched (stored verbatim)" to sys.stderr.
void print_not_searched(py::handle stats);

// cli(): main(sys.argv).
int sql_cli();

// A statement's text as the reader sees text: a str of one character per UTF-8 byte
// (surrogate escapes give back their bytes); anything but a str unchanged.
py::object reader_text(py::handle text);

}  // namespace qz7::py::sql
