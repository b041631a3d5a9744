// Module sql_archiver: moves the cold rows of a database table into verified queryable
// archives with a hash-chained ledger, and answers queries over those archives.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/module.h"
#include "framework/support/memory.h"
#include "tiering/archiver/py_archiver.h"

namespace py = pybind11;
namespace ar = qz7::py::archiver;

namespace qz7::py::archiver {

py::module_ archiver_module() { return py::module_::import("sql_archiver"); }

}  // namespace qz7::py::archiver

QZ7_MODULE(sql_archiver, m) {
  m.doc() = "Auto-tier cold database rows into queryable QZ-7 archives, and query them.";
  qz7::py::install_error_translators();

  // Bound when the module loads: it does not load without them. The archive run and
  // the query look them up here at each call.
  for (const char* name : {"compress", "decompress", "B_XZ"}) m.attr(name) = qz7::py::import_name("qz7", name);
  m.attr("QZ7Reader") = qz7::py::import_name("qz7reader", "QZ7Reader");

  m.attr("LEDGER") = ".sql_archiver_ledger.jsonl";
  ar::bind_dialect(m);
  m.def("dialect_for", &ar::dialect_for, py::arg("conn"),
        "The Dialect of a DB-API connection's driver: backtick quotes for the MySQL drivers, double quotes "
        "otherwise; '%s' placeholders for the 'format' and 'pyformat' paramstyles, '?' otherwise.");
  m.def("connect", &ar::connect, py::arg("dsn"),
        "Opens a DB-API connection: postgresql:// or postgres:// with psycopg, mysql:// with mysql.connector "
        "(else PyMySQL), anything else as a SQLite path (a leading 'sqlite://' removed).");
  m.def("_ledger_path", &ar::ledger_path, py::arg("out_dir"), "The ledger's path in an archive directory.");
  m.def("last_watermark", &ar::last_watermark, py::arg("out_dir"), py::arg("table"), py::arg("watermark"),
        "The cursor: the highest wm_high the ledger records for this table and watermark column, or None.");
  m.def("_append_ledger", &ar::append_ledger, py::arg("out_dir"), py::arg("rec"),
        "Appends rec to the ledger as one JSON line, chained to the line before.");
  m.def("archive", &ar::archive, py::arg("conn"), py::arg("table"), py::arg("watermark"), py::arg("before"),
        py::arg("out_dir"), py::kw_only(), py::arg("delete") = false, py::arg("batch") = 100000,
        py::arg("log") = py::module_::import("builtins").attr("print"),
        "Archives the rows of table whose watermark lies above the ledger's cursor and below before into a "
        "verified queryable archive in out_dir (deleting them from the source with delete=True); returns the "
        "run's record.");
  m.def("query", &ar::query, py::arg("out_dir"), py::arg("table"), py::arg("where") = py::none(),
        py::arg("select") = py::none(), py::arg("limit") = 1000,
        "Rows of the table's archives in out_dir matching where, projected on select, at most limit: "
        "(rows, columns, per_file).");
  // The program's allocator gives the windows of an answer back as each is let go.
  qz7::py::def_tune_allocator(m, [] { qz7::map_large_blocks_on_their_own(size_t{128} << 10); });
  qz7::py::def_main(m, &ar::archiver_main,
                    "The sql-archiver command line: archive, query or status (argv None: sys.argv[1:]).");
}
