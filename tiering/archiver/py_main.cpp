// main: the sql-archiver command line (archive, query, status).
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/csv_field.h"
#include "framework/support/errors.h"
#include "tiering/archiver/py_archiver.h"

namespace qz7::py::archiver {

namespace {

using namespace pybind11::literals;

py::object build_parser() {
  py::object builtins_int = py::module_::import("builtins").attr("int");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "sql-archiver", "description"_a = "auto-tier cold DB rows into queryable QZ-7");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);

  py::object a = sub.attr("add_parser")("archive");
  a.attr("add_argument")("--dsn", "required"_a = true, "help"_a = "postgresql://\u2026 | mysql://\u2026 | <sqlite path>");
  a.attr("add_argument")("--table", "required"_a = true);
  a.attr("add_argument")("--watermark", "required"_a = true, "help"_a = "monotonic cold-cut column (ts / id)");
  a.attr("add_argument")("--before", "required"_a = true, "help"_a = "archive rows with watermark < this");
  a.attr("add_argument")("--out", "required"_a = true, "help"_a = "archive directory");
  a.attr("add_argument")("--delete", "action"_a = "store_true", "help"_a = "delete archived rows from source");
  a.attr("add_argument")("--batch", "type"_a = builtins_int, "default"_a = 100000);

  py::object q = sub.attr("add_parser")("query");
  q.attr("add_argument")("--out", "required"_a = true);
  q.attr("add_argument")("--table", "required"_a = true);
  q.attr("add_argument")("--where", "action"_a = "append", "default"_a = py::list(),
                         "help"_a = "col=VALUE  or  col=LO..HI");
  q.attr("add_argument")("--select", "help"_a = "comma-separated columns");
  q.attr("add_argument")("--limit", "type"_a = builtins_int, "default"_a = 50);

  py::object s = sub.attr("add_parser")("status");
  s.attr("add_argument")("--out", "required"_a = true);
  return parser;
}

void write_line(const char* stream, py::handle text) {
  py::object f = py::module_::import("sys").attr(stream);
  if (f.is_none()) return;
  f.attr("write")(concat({text, py::str("\n")}));
}

void run_archive(const py::module_& mod, const py::object& args) {
  py::object conn = mod.attr("connect")(args.attr("dsn"));
  try {
    mod.attr("archive")(conn, args.attr("table"), args.attr("watermark"), args.attr("before"), args.attr("out"),
                        "delete"_a = args.attr("delete"), "batch"_a = args.attr("batch"));
  } catch (...) {
    close_quietly(conn);
    throw;
  }
  conn.attr("close")();
}

// col=VALUE is an equality on the text VALUE; col=LO..HI a range whose bounds are
// integers (as int() reads them), an empty bound an open end.
py::dict where_clauses(const py::object& clauses) {
  py::dict where;
  for (py::handle clause : py::iter(clauses)) {
    py::tuple parts = clause.attr("partition")("=");
    py::object value = parts[2];
    if (value.attr("__contains__")("..").cast<bool>()) {
      py::tuple bounds = value.attr("partition")("..");
      auto bound = [&](py::handle b) -> py::object {
        if (!py::len(b)) return py::none();
        if (PyObject* i = PyLong_FromUnicodeObject(b.ptr(), 10)) return py::reinterpret_steal<py::object>(i);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        throw ValueError("bound " + text_of(py::repr(b)) + " of --where " + text_of(py::repr(clause)) +
                         " is not an integer");
      };
      py::object lo = bound(bounds[0]);
      where[parts[0]] = py::make_tuple(lo, bound(bounds[2]));
    } else {
      where[parts[0]] = py::make_tuple("=", value);
    }
  }
  return where;
}

// A count that the limit cut says so: the archives read tell how many rows they matched,
// and when the cut fell at an archive's end, later archives may match more.
void limit_note(const py::object& limit, size_t returned, const py::object& per_file) {
  if (returned == 0 || PyObject_RichCompareBool(limit.ptr(), py::int_(returned).ptr(), Py_EQ) != 1) return;
  py::object matched = py::int_(0);
  for (py::handle rec : py::iter(per_file)) matched = matched + rec["matched"];
  const std::string head = "-- stopped at --limit " + std::to_string(returned);
  if (PyObject_RichCompareBool(matched.ptr(), py::int_(returned).ptr(), Py_GT) == 1)
    write_line("stderr", py::str(head + " of at least " + text_of(py::str(matched)) +
                                 " matching rows (--limit N for more)"));
  else
    write_line("stderr", py::str(head + "; more rows may match (--limit N for more)"));
}

void run_query(const py::object& args) {
  // A folder that is not there would answer as one without archives: a mistyped path.
  require_folder(args.attr("out"));
  py::dict where = where_clauses(args.attr("where"));
  py::object select = args.attr("select");
  py::object projection = truthy(select) ? select.attr("split")(",") : py::object(py::none());
  // The names and the rows as CSV (RFC 4180): a cell that holds a comma, a quote or a
  // line break is quoted, so a record whose text spans lines is read back as one. Rows
  // are written as they come, a piece at a time, so that a large limit holds none of them.
  std::string piece;
  auto flush = [&]() {
    if (piece.empty()) return;
    py::object f = py::module_::import("sys").attr("stdout");
    if (!f.is_none()) f.attr("write")(utf8_str(piece));
    piece.clear();
  };
  auto csv_line = [&](const py::handle& cells) {
    bool first = true;
    for (py::handle cell : py::iter(cells)) {
      if (!first) piece.push_back(',');
      first = false;
      append_csv_field(piece, text_form(cell));
    }
    piece.push_back('\n');
    if (piece.size() >= (size_t{1} << 16)) flush();
  };
  RowSink print{[&](const py::list& names) { csv_line(names); }, [&](py::handle row) { csv_line(row); }};
  auto [count, per_file] = query_into(args.attr("out"), args.attr("table"),
                                      where.size() ? py::object(where) : py::object(py::none()), projection,
                                      args.attr("limit"), print);
  flush();
  write_line("stderr", py::str("-- " + std::to_string(count) + " rows from " + std::to_string(py::len(per_file)) +
                               " archive(s)"));
  limit_note(args.attr("limit"), count, per_file);
}

void run_status(const py::object& args) {
  // "no archives yet" is the answer for an archive folder without a ledger; a folder
  // that is not there is a mistyped path.
  require_folder(args.attr("out"));
  py::object path = ledger_path(args.attr("out"));
  if (!py::module_::import("os").attr("path").attr("exists")(path).cast<bool>()) {
    write_line("stdout", py::str("no archives yet"));
    return;
  }
  py::object loads = py::module_::import("json").attr("loads");
  py::object format = py::module_::import("builtins").attr("format");
  py::str archived("archived");
  for (const py::str& line : ledger_lines(path)) {
    py::object rec = loads(line);
    const int eq = PyObject_RichCompareBool(rec.attr("get")("action").ptr(), archived.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) continue;
    write_line("stdout", concat({format(rec["table"], "<20"), py::str(" ["), py::str(text_form(rec["wm_low"])),
                                 py::str(".."), py::str(text_form(rec["wm_high"])), py::str("]  "),
                                 format(rec["rows"], ">8,"), py::str(" rows  "), py::str(text_form(rec["ratio"])),
                                 py::str("x  "), py::str(rec["qz7"])}));
  }
}

}  // namespace

void archiver_main(py::handle argv) {
  // A stop ends the command through its clean-up, which removes the run's files
  // (run_command_line): SIGTERM and SIGHUP with status 143 and 129, Ctrl-C with one line
  // and status 130.
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  const std::string cmd = py::str(args.attr("cmd")).cast<std::string>();
  py::module_ mod = archiver_module();
  if (cmd == "archive") {
    run_archive(mod, args);
  } else if (cmd == "query") {
    run_query(args);
  } else {
    run_status(args);
  }
}

}  // namespace qz7::py::archiver
