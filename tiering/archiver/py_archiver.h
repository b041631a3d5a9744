// Module sql_archiver's functions, between the binding file and the plain C++ parts.
//
// Database connections stay the drivers' DB-API objects and rows stay the values the
// driver returns; the export, the stamps, the hashing and the ledger are done here in
// C++. Modules qz7 and qz7reader are bound when the module loads (compress,
// decompress, B_XZ and QZ7Reader become module members, looked up there at each
// call); parquet_bridge is imported by every query; a driver only inside connect.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::archiver {
class CsvExport;
class ExportedRecords;
}

namespace qz7::py::archiver {

namespace py = pybind11;
// The plain C++ parts (export, names, statements, ledger file) by their own names.
using namespace ::qz7::archiver;

// ---- Values of the source database -------------------------------------------------

// The text form of a driver value, the one form used for export cells, stamps,
// watermark comparisons and printed lines: a str is itself, None the empty text, an
// int its decimal digits, a bool "True" / "False", a float its repr, bytes-like values
// "\x" followed by their lower-case hex digits, anything else str(). Views stay valid
// until the next call and while the value lives. Errors of str() pass through.
class TextForms {
 public:
  std::string_view of(py::handle value);

 private:
  std::string buf_;
  py::object held_;  // the str() of a value that is not text itself
};

// The text form as a new UTF-8 string.
std::string text_form(py::handle value);

// The order of watermark values: two numbers (int, float, Decimal; never bool)
// compare as numbers, any other pair by their text forms in code-point order.
class WatermarkOrder {
 public:
  bool is_number(py::handle value);
  // True when a orders strictly before b; a_text and b_text are their text forms.
  bool less(py::handle a, std::string_view a_text, py::handle b, std::string_view b_text);

 private:
  py::object decimal_;  // decimal.Decimal once the decimal module is loaded
};

// A value as the ledger can hold it: None, bool, int, float and str unchanged; a
// finite Decimal as a JSON number (an int when it is integral, else a float); any
// other value as its text form.
py::object json_value(py::handle value);

// The UTF-8 bytes of a str (TypeError "<what> must be str, not <type>" otherwise).
std::string require_text(py::handle value, const char* what);

// repr(value) as UTF-8.
std::string repr_text(py::handle value);

// "".join(parts) for str parts.
py::str concat(std::initializer_list<py::handle> parts);

// ---- Connections and dialects ----------------------------------------------------------

// Defines class Dialect (q, ph, ident) on m.
void bind_dialect(py::module_& m);

// The driver module name of a connection: the first dotted part of the module name of
// its class.
std::string driver_module(py::handle conn);

// dialect_for(conn) -> Dialect.
py::object dialect_for(py::handle conn);

// connect(dsn) -> a DB-API connection of the driver the DSN's prefix selects.
py::object connect(py::handle dsn);

// ---- Rows of the source -------------------------------------------------------------------

// The database behind a connection, told by its driver module: "psycopg" for
// PostgreSQL, "sqlite3" for SQLite, the MySQL drivers; any other driver is "other".
enum class Database { postgres, sqlite, mysql, other };
Database database_of(py::handle conn);

// A sequence's items without copying them (a tuple or list is used in place).
class FastSequence {
 public:
  FastSequence(py::handle seq, const char* what);
  size_t size() const { return static_cast<size_t>(PySequence_Fast_GET_SIZE(seq_.ptr())); }
  py::handle operator[](size_t i) const { return PySequence_Fast_ITEMS(seq_.ptr())[i]; }

 private:
  py::object seq_;
};

// Reads rows of one table as the archive holds them: every value as its own text, the
// text the database itself writes for it where the driver can give it (PostgreSQL
// through psycopg: each value as the server sends it, so JSON as its JSON text, arrays
// in the server's array form, booleans as t and f), else the text form of the value
// the driver returns (TextForms). The watermark is also taken as the value the driver
// gives for it, for the range, the cursor and the ledger.
class RowReader {
 public:
  // tq_sql: the table's name as statements carry it.
  RowReader(py::handle conn, const std::string& tq_sql);
  Database database() const { return db_; }
  // Runs sql with params on a new cursor; returns the result's column names.
  py::list execute(const std::string& sql, const py::list& params);
  // The column of the last result whose value watermark() reads.
  void watch(size_t column);
  // Calls each with every row of the last result, fetched batch rows at a time; the
  // interpreter's signal handlers run between fetches.
  void each_row(py::handle batch, const std::function<void(const FastSequence&)>& each);
  // A value of a row as the archive's cell holds it. The view lasts until the next call.
  std::string_view cell(py::handle value) { return forms_.of(value); }
  // The watermark's value as the driver gives it, from the row's value in the column
  // given to watch().
  py::object watermark(py::handle value);

 private:
  py::object conn_;
  Database db_;
  py::object cursor_;
  py::object text_loader_;  // psycopg: the loader that gives the server's text
  py::set text_types_;      // psycopg: the type oids loaded as text
  py::object wm_loader_;    // psycopg: the connection's own loader of the watermark's type
  TextForms forms_;
};

// What the delete step did: rows deleted, and rows of the range left in the source
// because the archive does not hold them as they are (changed or added since the
// export); on PostgreSQL also the id of the delete's transaction, by which the server
// tells later whether it committed (None elsewhere).
struct Removal {
  uint64_t deleted = 0;
  uint64_t kept = 0;
  py::object transaction = py::none();
};

// The statements of one range: its table and watermark column as statements carry
// them, the placeholder, whether the lower bound (the cursor) is part of it, and the
// parameter list.
struct RangeQuery {
  std::string tq, wq, ph;
  bool has_cursor = false;
  py::list params;
};

// The delete step of an archive run. In one transaction that holds the range's rows
// from their reading to its end (PostgreSQL and MySQL: SELECT ... FOR UPDATE, MySQL at
// REPEATABLE READ; SQLite: BEGIN IMMEDIATE), reads the range again and deletes exactly
// the rows whose record the export holds (each record of the export standing for one
// row), found again by their row ids (PostgreSQL: table and tuple id; SQLite: rowid;
// MySQL: the primary key). Rows the export does not hold as they are stay. Where no
// row id is to be had, only a range that holds exactly the export's rows is deleted,
// otherwise nothing ("source changed during the archive run; nothing deleted"). The
// transaction is left open for the caller's commit; every error rolls it back first.
// cols are the export's column names, batch the fetch size.
Removal remove_archived(RowReader& rows, py::handle conn, const RangeQuery& range, const py::list& cols,
                        const ::qz7::archiver::CsvExport& exported, py::handle batch);

// How many rows of the closed watermark range [low, high] (range.params) the records
// hold as they are, each record standing for one row (taken from records as it is
// matched), read once every transaction holding them has ended; batch is the fetch
// size. Ends with a commit.
uint64_t rows_held(py::handle conn, const RangeQuery& range, ::qz7::archiver::ExportedRecords& records,
                   py::handle batch);

// Whether the PostgreSQL transaction whose id a delete step gave (Removal) committed,
// as the server tells it: nullopt where it cannot (another database, an id too old for
// the server to remember, a transaction still under way).
std::optional<bool> transaction_committed(py::handle conn, py::handle transaction);

// conn.rollback(), its errors dropped (for the way out of a failure).
void rollback_quietly(py::handle conn);

// conn.close(), its errors dropped (a connection closed before among them).
void close_quietly(py::handle conn);

// ---- The ledger --------------------------------------------------------------------------

// _ledger_path(out_dir): os.path.join(out_dir, LEDGER), LEDGER looked up in the module
// at each call.
py::object ledger_path(py::handle out_dir);

// The lines of the ledger at path as str, read as UTF-8 text (the interpreter's
// UnicodeDecodeError, with positions in the file, for bytes that are not) and split as
// text-mode reading splits them, in file order; lines that hold only white space, and
// a torn tail after the last line end, are left out. Empty when no file exists at path.
std::vector<py::str> ledger_lines(const py::object& path);

// last_watermark(out_dir, table, watermark): the greatest "wm_high" (WatermarkOrder)
// of the ledger's "archived" records of that table and watermark column, None when
// there is none or no ledger. Blank lines are skipped; a line that is no JSON object,
// bytes that are not UTF-8, and a matching record without "wm_high" raise.
py::object last_watermark(py::handle out_dir, py::handle table, py::handle watermark);

// One ledger record made ready: serialised, and checked against the ledger's last line,
// not yet written.
struct LedgerLine {
  std::string path;  // file-system bytes of the ledger's path
  py::dict rec;      // the record, in its own key order
  std::string body;  // its JSON text with sorted keys, which its chain value covers
};

// Serialises rec (json.dumps with sorted keys for the chained body) and reads the
// ledger's last line with content as the chain will. Raises before anything is
// written: the serialiser's TypeError for a value JSON cannot hold, and the errors of a
// last line that is not JSON, not an object, or has no str "chain".
LedgerLine prepare_ledger_line(py::handle out_dir, py::handle rec);

// Appends the prepared record as one line, chained after the ledger's last line with
// content (the record's own key order with "chain" set), in the ledger's writer turn
// (LedgerTurn in ledger_turn.h): an exclusive lock from reading that line to the
// synced write, so two runs never chain to the same line. The file is created when
// missing, its folder never.
void write_ledger_line(const LedgerLine& line);

// _append_ledger(out_dir, rec): prepare_ledger_line, then write_ledger_line.
void append_ledger(py::handle out_dir, py::handle rec);

// ---- The archive run and the query -------------------------------------------------

// archive(conn, table, watermark, before, out_dir, *, delete, batch, log) -> the
// ArchiveRecord of the run, or the no-op record when nothing is cold.
py::dict archive(py::handle conn, py::handle table, py::handle watermark, py::handle before, py::handle out_dir,
                 bool del, py::handle batch, py::handle log);

// query(out_dir, table, where=None, select=None, limit=1000) -> (rows, columns, per_file).
py::tuple query(py::handle out_dir, py::handle table, py::handle where, py::handle select, py::handle limit);

// Where the rows of a query go as they are read: names(columns) once, before any row
// (the select as given, else the first archive's names; empty without an archive),
// then row(cells) for each row up to the limit, its cells the texts query returns.
struct RowSink {
  std::function<void(const py::list&)> names;
  std::function<void(py::handle)> row;
};

// The query, its rows handed to sink as they come rather than kept: returns
// (count of rows handed, per_file).
std::pair<size_t, py::list> query_into(py::handle out_dir, py::handle table, py::handle where, py::handle select,
                                       py::handle limit, const RowSink& sink);

// ---- The command line --------------------------------------------------------------------

// main(argv=None): the sql-archiver command line (argv without the program name;
// None for sys.argv[1:]). Returns nothing; usage errors raise SystemExit(2).
void archiver_main(py::handle argv);

// The module object, for the members looked up at each call.
py::module_ archiver_module();

}  // namespace qz7::py::archiver
