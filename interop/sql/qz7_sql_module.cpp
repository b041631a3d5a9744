// Module qz7_sql: a small SELECT ... WHERE language compiled into predicate and
// projection pushdown on the seek reader of one queryable archive.
#include <pybind11/pybind11.h>

#include <string>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/py_typed.h"
#include "interop/sql/py_temporal.h"
#include "interop/sql/sql_text.h"

namespace py = pybind11;
namespace sq = qz7::py::sql;

QZ7_MODULE(qz7_sql, m) {
  m.doc() = std::string(qz7::sql::kUsage);
  qz7::py::install_error_translators();

  // Bound when the module loads: it does not load without the reader and the codec.
  m.attr("RangeReader") = py::module_::import("qz7_rangereader").attr("RangeReader");
  py::module_ codec = py::module_::import("codec_qcolumnar");
  m.attr("T_DEC") = codec.attr("T_DEC");
  m.attr("T_INT") = codec.attr("T_INT");

  // The token pattern, with the interpreter's Unicode classes; the alternatives are
  // tried in order: operators (<> and != are read whole, to be refused by name),
  // comma, star, texts in single quotes and names in double quotes (a doubled quote
  // stands for one), words (dots allowed), numbers (an exponent allowed).
  m.attr("_TOK") = py::module_::import("re").attr("compile")(
      R"(\s*(>=|<=|<>|!=|=|>|<|,|\*|'(?:[^']|'')*'|"(?:[^"]|"")*"|[A-Za-z_][\w.]*|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?))");
  py::set keywords;
  for (const char* k : {"SELECT", "FROM", "WHERE", "AND", "BETWEEN"}) keywords.add(py::str(k));
  m.attr("_KW") = keywords;

  m.def("_tokenize", &sq::tokenize, py::arg("s"), "The token texts of a statement, in order.");
  m.def("_litval", &sq::litval, py::arg("t"), "(kind, text) of a value token: 'str' for a quoted one, else 'num'.");
  m.def("compile_sql", &sq::compile_sql, py::arg("query"),
        "(select, conds): the projection (None for *) and the per-column conditions of a statement.");
  m.def("_build_where", &sq::build_where, py::arg("reader"), py::arg("conds"),
        "The reader's predicates of compiled conditions, by each column's type.");
  m.def("_typed_predicate", &sq::typed_predicate, py::arg("reader"), py::arg("written"), py::arg("index"),
        py::arg("rec"),
        "The reader's predicate of a condition record on column index as qz7 sql compares it, where the column's "
        "type decides; None otherwise.");
  m.def("_temporal_predicate", &sq::temporal_predicate, py::arg("reader"), py::arg("written"), py::arg("index"),
        py::arg("rec"),
        "The reader's predicate of a condition record on a column of NDJSON dates or timestamps, as qz7 sql "
        "compares it; None for any other column.");
  m.def("run_sql", [](py::handle path, py::handle query) { return sq::run_sql(path, query); }, py::arg("qz7_path"),
        py::arg("query"),
        "((rows, stats), reader): runs a statement on an archive; the reader is handed over open.");
  m.def("_run_sql_naming_columns", &sq::run_sql_naming_columns, py::arg("qz7_path"), py::arg("query"),
        py::arg("records") = false, py::kw_only(), py::arg("batches") = false,
        "run_sql as the command line runs it: an unknown column's KeyError also lists the archive's names; "
        "records: a statement of every column answers each record whole where _whole_records says; batches: the answer "
        "is the reader's _scan_batches, a few row groups at a time, instead of (rows, stats).");
  m.def("_whole_records", &sq::whole_records, py::arg("qz7_path"), py::arg("reader"),
        "Whether a statement of every column answers the archive's records whole, as the file holds them: "
        "NDJSON records, and a table's whose cells are CSV fields and whose columns no schema sidecar names.");
  m.def("_column_names", &sq::column_names, py::arg("qz7_path"), py::arg("reader"),
        "The archive's column names: its schema sidecar's for a table without a header row, else the reader's.");
  qz7::py::def_main(m, &sq::sql_main,
                    "The command line: argv with the program name first (None: sys.argv); returns the exit status.",
                    {qz7::sql::kUsage, true});
  m.def("cli", &sq::sql_cli, "main(sys.argv).");
}
