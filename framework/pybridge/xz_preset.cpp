/*
 * Turns a Python preset into a 32-bit number, checking type and range first and library support
 * second.
 */
#include "xz_preset.h"

#include "framework/pybridge/errors.h"
#include "framework/support/xz.h"

namespace qz7::py {

uint32_t xz_preset(py::handle preset) {
  if (preset.is_none()) return 6;
  if (!PyLong_Check(preset.ptr())) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    throw py::error_already_set();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(preset.ptr());
  // All ones is both the error return and 2^64 - 1, so only a pending error tells them apart; the
  // genuine value fails the range check below.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Value too large for uint32_t type");
    throw py::error_already_set();
  }
  return static_cast<uint32_t>(v);
}

uint32_t supported_xz_preset(py::handle preset) {
  const uint32_t p = xz_preset(preset);
  if (!xz_preset_supported(p)) raise_lzma_error("Invalid or unsupported options");
  return p;
}

}  // namespace qz7::py
