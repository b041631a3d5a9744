#include "py_report.h"

#include <chrono>

#include "framework/pybridge/io.h"
#include "framework/support/format.h"

namespace qz7::py {

std::string count14(uint64_t n) { return rjust(group(n), 14); }

std::string percent_of_original(uint64_t part, uint64_t whole) {
  if (whole == 0) return "empty input";
  return fixed(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 2) + "% of original";
}

std::string grouped(py::handle value) {
  return text_of(py::module_::import("builtins").attr("format")(value, ","));
}

bool is_path_like(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) return true;
  py::object path_like = py::module_::import("os").attr("PathLike");
  const int r = PyObject_IsInstance(obj.ptr(), path_like.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

[[noreturn]] void refuse(const char* line) {
  print_out(line);
  py::int_ code(2);
  PyErr_SetObject(PyExc_SystemExit, code.ptr());
  throw py::error_already_set();
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double seconds_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e9; }

}  // namespace qz7::py
