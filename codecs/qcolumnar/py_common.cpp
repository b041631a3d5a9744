/*
 * Reads settings from the Python module and from codec objects at call time and turns them into
 * C++ integers within a known range.
 */
#include "codecs/qcolumnar/py_common.h"

#include <algorithm>

#include "framework/pybridge/ints.h"
#include "framework/support/threads.h"

namespace qz7::qcolumnar::py {

py::object module_attr(const char* name) {
  return py::module_::import("codec_qcolumnar").attr(name);
}

int64_t module_int(const char* name) { return qz7::py::clamp_int(module_attr(name)); }

int64_t encode_threads() {
  // With ENCODE_WORKERS at 16 and a thread limit of 4 this gives 4.
  return std::min<int64_t>(encode_workers(), static_cast<int64_t>(qz7::thread_limit()));
}

uint64_t max_block_out() {
  const int64_t v = module_int("_MAX_BLOCK_OUT");
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

uint64_t row_group_of(py::handle self, py::handle arg, const char* domain) {
  py::object rg = truthy(arg) ? py::reinterpret_borrow<py::object>(arg) : py::object(self.attr("row_group"));
  if (PyLong_Check(rg.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rg.ptr(), &overflow);
    // -1 can also be the value itself, so only a pending exception marks a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Zero, negative numbers and values of 2^63 or more fall through to the ValueError, as
    // non-integers do.
    if (!overflow && v > 0) return static_cast<uint64_t>(v);
  }
  PyErr_Format(PyExc_ValueError, "%s: the row group size must be a positive integer, not %R", domain, rg.ptr());
  throw py::error_already_set();
}

}  // namespace qz7::qcolumnar::py
