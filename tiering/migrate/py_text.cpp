/*
 * Builds Python strings from UTF-8 and reads the clock behind job durations.
 */
#include <time.h>

#include "py_migrate.h"

namespace qz7::py::migrate {

py::str text(const std::string& utf8) {
  // Strict decoding makes malformed bytes raise UnicodeDecodeError.
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

double now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace qz7::py::migrate
