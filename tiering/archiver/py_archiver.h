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
#include <string>
#include <string_view>
#include <vector>

namespace qz7::archiver {}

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

// ---- The ledger --------------------------------------------------------------------------

// _ledger_path(out_dir): os.path.join(out_dir, LEDGER), LEDGER looked up in the module
// at each call.
py::object ledger_path(py::handle out_dir);

// The lines of the ledger at path as str, read as UTF-8 text (the interpreter's
// UnicodeDecodeError, with positions in the file, for bytes that are not) and split as
// text-mode reading splits them, in file order; lines that hold only white space are
// left out. Empty when no file exists at path.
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

// ---- The command line --------------------------------------------------------------------

// main(argv=None): the sql-archiver command line (argv without the program name;
// None for sys.argv[1:]). Returns nothing; usage errors raise SystemExit(2).
void archiver_main(py::handle argv);

// The module object, for the members looked up at each call.
py::module_ archiver_module();

}  // namespace qz7::py::archiver
