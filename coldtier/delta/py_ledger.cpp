// The record-chain ledger of a Delta table.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coldtier/delta/py_delta.h"
#include "coldtier/iceberg/verified_archive.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/ledger_turn.h"
#include "framework/support/sha256.h"

namespace qz7::py::delta {

using namespace pybind11::literals;

namespace {

std::string_view utf8_view(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}

// The chain of the last line holding more than white space, or "" (lines end at LF,
// CR or CR LF; the text must be UTF-8).
py::object last_chain(const std::string& old) {
  if (old.empty()) return py::str("");
  utf8_str_strict(old);  // the whole ledger is UTF-8 text
  py::object json_loads = py::module_::import("json").attr("loads");
  size_t end = old.size();
  while (end > 0) {
    size_t start = old.find_last_of("\r\n", end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (start < end) {
      py::str line = utf8_str_strict(std::string_view(old).substr(start, end - start));
      if (py::len(line.attr("strip")()) > 0) return json_loads(line)["chain"];
    }
    if (start == 0) break;
    end = start - 1;
  }
  return py::str("");
}

}  // namespace

py::str ledger_path(py::handle table_path) {
  py::object ospath = py::module_::import("os").attr("path");
  return ospath.attr("join")(ospath.attr("abspath")(table_path), kLedgerName);
}

void append_ledger(py::handle table_path, py::handle recs) {
  if (recs.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(recs))) return;
  const std::string file = fs_path(ledger_path(table_path));
  // One writer at a time, from reading the last line to the new ledger's rename: two
  // tiering runs on one table never chain to the same line or drop each other's.
  std::optional<LedgerTurn> turn;
  std::string old;
  {
    py::gil_scoped_release unlocked;
    turn.emplace(file, /*in_place=*/false);
    old = turn->read_all();
  }
  py::object prev = last_chain(old);
  py::object dumps = py::module_::import("json").attr("dumps");
  std::string lines;
  std::exception_ptr error;  // a record that cannot be written: the lines before it still go in
  try {
    for (py::handle rec : recs) {
      if (!PyUnicode_Check(prev.ptr())) throw TypeError("the ledger's last chain value is not text");
      if (!py::hasattr(rec, "keys")) throw TypeError("a ledger record must be a mapping");
      std::string input(utf8_view(prev));
      input += utf8_view(dumps(rec, "sort_keys"_a = true));
      py::str chain(digest_hex(sha256(input)));
      py::dict line;
      if (PyDict_Merge(line.ptr(), rec.ptr(), 1) != 0) throw py::error_already_set();
      line["chain"] = chain;
      lines += utf8_view(dumps(line));
      lines += '\n';
      prev = chain;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!lines.empty()) {
    py::gil_scoped_release unlocked;
    AtomicFile out(file);
    out.write(old);
    out.write(lines);
    out.commit();
    coldtier::sync_parent_dir(file);
    turn.reset();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace qz7::py::delta
