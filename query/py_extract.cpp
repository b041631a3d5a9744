#include "query/py_extract.h"

#include <string_view>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/support/file_io.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

std::string_view bytes_view(PyObject* b) {
  return {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

// The bytes a cell stands for in the staging file. keep holds any object the view
// points into.
std::string_view cell_bytes(PyObject* cell, std::vector<py::object>& keep) {
  if (cell == Py_None) return {};
  if (!PyUnicode_Check(cell)) {
    keep.push_back(py::reinterpret_steal<py::object>(PyObject_Str(cell)));
    if (!keep.back()) throw py::error_already_set();
    cell = keep.back().ptr();
  }
  if (PyUnicode_READY(cell) != 0) throw py::error_already_set();
  if (PyUnicode_KIND(cell) == PyUnicode_1BYTE_KIND)
    return {static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<size_t>(PyUnicode_GET_LENGTH(cell))};
  PyObject* utf8 = PyUnicode_AsEncodedString(cell, "utf-8", "surrogateescape");
  if (!utf8) throw py::error_already_set();
  keep.push_back(py::reinterpret_steal<py::object>(utf8));
  return bytes_view(utf8);
}

// Writes one row (any iterable of cells) as a record.
void write_row(query::CsvFile& staging, py::handle row, std::vector<std::string_view>& fields,
               std::vector<py::object>& keep) {
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(row.ptr(), "a row must be an iterable of cells"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  fields.clear();
  keep.clear();
  for (Py_ssize_t i = 0; i < n; ++i) fields.push_back(cell_bytes(items[i], keep));
  staging.record(fields);
}

}  // namespace

void extract_records(py::handle out_path, py::handle header, const RowWriter& write_rows, py::handle backend,
                     py::handle preset) {
  // Removed when this function is left, by an error or a request to end the process too.
  TempFile staging(temp_dir(), "tmp", ".csv");
  bool named = false;  // the first record holds names: the header row, also when no row follows
  {
    query::CsvFile csv(staging);
    std::vector<std::string_view> fields;
    std::vector<py::object> keep;
    write_row(csv, header, fields, keep);
    named = !fields.empty();
    write_rows(csv);
    csv.close();
  }
  py::object header_row = named ? py::object(py::bool_(true)) : py::object(py::none());
  py::module_::import("qz7").attr("compress")("qcolumnar", fs_str(staging.path()), out_path, "preset"_a = preset,
                                              "delimiter"_a = ",", "quote_aware"_a = true, "backend"_a = backend,
                                              "keep_queryable"_a = true, "header"_a = header_row);
}

void extract_rows(py::handle out_path, py::handle header, py::handle rows, py::handle backend, py::handle preset) {
  extract_records(
      out_path, header,
      [&](query::CsvFile& csv) {
        std::vector<std::string_view> fields;
        std::vector<py::object> keep;
        for (py::handle row : py::iter(rows)) write_row(csv, row, fields, keep);
      },
      backend, preset);
}

}  // namespace qz7::py
