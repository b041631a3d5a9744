#include "xz_preset.h"

namespace qz7::py {

uint32_t xz_preset(py::handle preset) {
  if (preset.is_none()) return 6;
  if (!PyLong_Check(preset.ptr())) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    throw py::error_already_set();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(preset.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Value too large for uint32_t type");
    throw py::error_already_set();
  }
  return static_cast<uint32_t>(v);
}

}  // namespace qz7::py
