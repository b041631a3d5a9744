/*
 * Helpers for the pipeline's printed reports and refusals, which lean on Python's own formatting,
 * type checks and exceptions.
 */
#include "py_report.h"

#include "framework/pybridge/io.h"

namespace qz7::py {

std::string grouped(py::handle value) {
  return text_of(py::module_::import("builtins").attr("format")(value, ","));
}

bool is_path_like(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) return true;
  py::object path_like = py::module_::import("os").attr("PathLike");
  const int r = PyObject_IsInstance(obj.ptr(), path_like.ptr());
  // A negative result means the check itself raised, so that Python error is passed on.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// SystemExit travels as a C++ exception, so destructors on the way out still run.
[[noreturn]] void refuse(const char* line) {
  print_out(line);
  py::int_ code(2);
  PyErr_SetObject(PyExc_SystemExit, code.ptr());
  throw py::error_already_set();
}

}  // namespace qz7::py
