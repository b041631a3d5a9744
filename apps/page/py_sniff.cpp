// Header sniffing: is the first line of a delimited table a row of column labels?
#include <string>

#include "apps/page/py_page.h"
#include "apps/page/table_text.h"
#include "framework/pybridge/io.h"
#include "framework/support/errors.h"

namespace qz7::py {

// Decides whether a table's first line holds column labels. sniff_header splits that line at the
// delimiter and returns the stripped fields, or None as soon as one test fails; is_number is the
// test that rejects numeric fields, so "id,name" gives labels and "id,7" gives None.
bool is_number(py::handle s) {
  PyObject* f = PyNumber_Float(s.ptr());
  if (f) {
    Py_DECREF(f);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return false;
  }
  throw py::error_already_set();
}

py::object sniff_header(py::handle path, py::handle delim) {
  page::FirstLine first;
  try {
    const std::string fs = fs_path(path);
    py::gil_scoped_release nogil;
    first = page::read_first_line(fs);
  } catch (const SysError&) {
    return py::none();
  }
  // A header needs something after it: a file holding only "a,b" and its line end gives None.
  if (first.text.empty() || !first.more) return py::none();
  PyObject* decoded =
      PyUnicode_DecodeUTF8(first.text.data(), static_cast<Py_ssize_t>(first.text.size()), "replace");
  if (!decoded) throw py::error_already_set();
  py::str line = py::reinterpret_steal<py::str>(decoded);
  py::list fields = line.attr("rstrip")("\r\n").attr("split")(delim);
  if (py::len(fields) < 2) return py::none();
  py::list labels;
  for (py::handle field : fields) {
    py::object label = field.attr("strip")();
    // float() also accepts "nan" and "inf", so a column with such a name rules the row out.
    if (!PyObject_IsTrue(label.ptr()) || is_number(field)) return py::none();
    labels.append(label);
  }
  return labels;
}

}  // namespace qz7::py
