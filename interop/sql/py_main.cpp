// main and cli: one statement on one archive, its first rows and its statistics.
#include <string>

#include "framework/pushdown/answer.h"
#include "framework/pushdown/py_answer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/sql_text.h"

namespace qz7::py::sql {

namespace {

// A row's cells joined by ",", None as nothing: a reader's cell (one character per
// byte) as its bytes, any other str as UTF-8, anything else as its str().
std::string joined_cells(py::handle row) {
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(row.ptr(), "a row must be a sequence of cells"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** cells = PySequence_Fast_ITEMS(seq.ptr());
  std::string line;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) line.push_back(',');
    PyObject* cell = cells[i];
    if (cell == Py_None) continue;
    if (PyUnicode_Check(cell) && PyUnicode_KIND(cell) == PyUnicode_1BYTE_KIND) {
      line.append(static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<size_t>(PyUnicode_GET_LENGTH(cell)));
    } else {
      line += text_of(cell);
    }
  }
  return line;
}

uint64_t stat(py::handle stats, const char* key) { return stats[py::str(key)].cast<uint64_t>(); }

}  // namespace

void print_not_searched(py::handle stats) { pushdown::py::print_not_searched(stats); }

namespace {

// Closes the reader when main leaves, whichever way.
class ClosedOnExit {
 public:
  explicit ClosedOnExit(py::object reader) : reader_(std::move(reader)) {}
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;
  ~ClosedOnExit() {
    try {
      reader_.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing the reader of a statement");
    }
  }

 private:
  py::object reader_;
};

}  // namespace

int sql_main(py::handle argv_in) {
  py::object argv = argv_in.is_none() ? py::object(py::module_::import("sys").attr("argv"))
                                      : py::reinterpret_borrow<py::object>(argv_in);
  if (py::len(argv) < 3) {
    print_out(qz7::sql::kUsage);
    return 2;
  }
  py::tuple result = run_sql_naming_columns(argv[py::int_(1)], argv[py::int_(2)]);
  ClosedOnExit closing(result[1]);
  py::tuple scanned = result[0];
  py::object rows = scanned[0], stats = scanned[1];

  const size_t total = py::len(rows);
  const size_t shown = std::min<size_t>(total, qz7::sql::kPrintLimit);
  for (size_t i = 0; i < shown; ++i) print_out_bytes(joined_cells(rows[py::int_(i)]));
  if (total > qz7::sql::kPrintLimit) print_out(qz7::sql::overflow_line(total));
  print_err(qz7::sql::stats_line(stat(stats, "matched"), stat(stats, "groups_scanned"), stat(stats, "total_groups"),
                                 stat(stats, "file_bytes_read"), stat(stats, "file_size")));
  print_not_searched(stats);
  return 0;
}

int sql_cli() { return sql_main(py::none()); }

}  // namespace qz7::py::sql
