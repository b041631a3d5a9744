/*
 * Turns a query's result and its counters into Python objects, and reads a projection argument the
 * other way. Rows take one of two paths: when row_ends is filled, each row is cut from the flat
 * cell array at its own end; otherwise every row is as wide as the projection. Both paths build
 * tuples through the C API and make their cells in cell_object, which raises the pending Python
 * error as a C++ exception.
 */
#include "framework/pushdown/py_answer.h"

#include <algorithm>

#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"

namespace qz7::pushdown::py {

using qz7::py::int_from_u128;

py::dict stats_dict(const ScanStats& s) {
  py::dict d;
  d["groups_scanned"] = int_from_u128(s.groups_scanned);
  d["total_groups"] = int_from_u128(s.total_groups);
  d["groups_skipped"] = int_from_u128(s.groups_skipped);
  d["blocks_read"] = int_from_u128(s.blocks_read);
  d["bytes_read"] = int_from_u128(s.bytes_read);
  d["total_block_bytes"] = int_from_u128(s.total_block_bytes);
  d["matched"] = int_from_u128(s.matched);
  // Only a table that holds rows no scan tests says how many.
  if (s.not_searched) d["not_searched"] = int_from_u128(s.not_searched);
  // Only an archive with parts no checksum covers names them.
  if (!s.unchecked.empty()) d["unchecked"] = py::str(s.unchecked);
  return d;
}

void print_not_searched(py::handle stats) {
  py::object get = py::reinterpret_borrow<py::object>(stats).attr("get");
  // A missing key reads as 0, so a dict from stats_dict without the count prints no line.
  py::object n = get("not_searched", 0);
  if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GT) == 1)
    qz7::py::print_err(not_searched_line(qz7::py::u128_from_int(n)));
  py::object what = get("unchecked", py::none());
  if (PyUnicode_Check(what.ptr()) && PyUnicode_GET_LENGTH(what.ptr()) > 0)
    qz7::py::print_err(unchecked_line(what.cast<std::string>()));
}

namespace {

// A cell as Python text: its Latin-1 characters, or None for a field the row lacks.
PyObject* cell_object(std::string_view cell) {
  if (is_absent(cell)) Py_RETURN_NONE;
  PyObject* s = PyUnicode_DecodeLatin1(cell.data(), static_cast<Py_ssize_t>(cell.size()), nullptr);
  if (!s) throw py::error_already_set();
  return s;
}

// Rows begin to end of a result whose rows have widths of their own (QueryResult::row_ends).
py::list ragged_rows(const QueryResult& r, size_t begin, size_t end) {
  py::list out(end - begin);
  // row_ends holds running totals of cells: with ends 2 and 5, row 1 starts at cell 2 and has
  // three cells.
  size_t start = begin ? r.row_ends[begin - 1] : 0;
  for (size_t i = begin; i < end; ++i) {
    const size_t stop = r.row_ends[i];
    PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(stop - start));
    if (!row) throw py::error_already_set();
    // The list takes over the tuple before its cells are made, so if cell_object throws, freeing
    // the list frees the partly filled row too.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - begin), row);
    for (size_t k = start; k < stop; ++k) PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(k - start), cell_object(r.cells[k]));
    start = stop;
  }
  return out;
}

}  // namespace

size_t row_count(const QueryResult& r) {
  return r.row_ends.empty() ? static_cast<size_t>(r.nrows) : r.row_ends.size();
}

py::list rows_list(const QueryResult& r) { return rows_list(r, 0, row_count(r)); }

py::list rows_list(const QueryResult& r, size_t begin, size_t end) {
  // end is cut first and begin then held to it, so end - begin cannot wrap: 7 to 9 of 5 rows
  // becomes 5 to 5, an empty list.
  end = std::min(end, row_count(r));
  begin = std::min(begin, end);
  if (!r.row_ends.empty()) return ragged_rows(r, begin, end);
  const size_t width = r.projection.size();
  // For each output column, the first position that projects the same column: projection 3, 1, 3
  // gives 0, 1, 0.
  std::vector<size_t> first(width);
  for (size_t k = 0; k < width; ++k) {
    first[k] = k;
    for (size_t j = 0; j < k; ++j) {
      if (r.projection[j] == r.projection[k]) {
        first[k] = j;
        break;
      }
    }
  }
  PyObject* rows = PyList_New(static_cast<Py_ssize_t>(end - begin));
  if (!rows) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(rows);
  const std::string_view* cell = r.cells.data() + begin * width;
  for (size_t i = begin; i < end; ++i) {
    PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(width));
    if (!row) throw py::error_already_set();
    PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(i - begin), row);
    for (size_t k = 0; k < width; ++k) {
      PyObject* s;
      if (first[k] != k) {
        s = PyTuple_GET_ITEM(row, static_cast<Py_ssize_t>(first[k]));
        // PyTuple_GET_ITEM only borrows and PyTuple_SET_ITEM takes a reference over, so the shared
        // string needs one more for its second slot.
        Py_INCREF(s);
      } else {
        s = cell_object(cell[k]);
      }
      PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(k), s);
    }
    cell += width;
  }
  return out;
}

// An empty iterable gives an empty vector, which stays distinct from the nullopt of None.
std::optional<std::vector<int64_t>> projection_of(py::handle projection) {
  if (projection.is_none()) return std::nullopt;
  std::vector<int64_t> cols;
  for (py::handle c : py::iter(projection)) cols.push_back(qz7::py::clamp_int(c));
  return cols;
}

py::list coltypes_list(const std::vector<uint8_t>& coltypes) {
  py::list out;
  for (uint8_t t : coltypes) out.append(py::int_(t));
  return out;
}

}  // namespace qz7::pushdown::py
