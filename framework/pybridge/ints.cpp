/*
 * Moves integers between Python, which sets no upper limit, and C++ types of 64 and 128 bits or
 * varint bytes. The 128-bit and varint conversions try 64 bits first and take a slower path,
 * through Python arithmetic or raw bytes, only when the value does not fit. Depending on the
 * function, what is out of range is written in full, clamped to the nearest limit, refused with an
 * error or answered with nullopt.
 */
#include "ints.h"

#include "framework/support/errors.h"

namespace qz7::py {

py::object int_from_u128(u128 v) {
  if (v <= UINT64_MAX) {
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(static_cast<uint64_t>(v)));
  }
  py::object hi = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(static_cast<uint64_t>(v >> 64)));
  py::object lo = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(static_cast<uint64_t>(v)));
  // v = 2^64 + 5 splits into hi = 1 and lo = 5, and (1 << 64) | 5 joins them again.
  return (hi.attr("__lshift__")(64)).attr("__or__")(lo);
}

namespace {

py::object as_index(py::handle value) {
  PyObject* idx = PyNumber_Index(value.ptr());
  if (!idx) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(idx);
}

// Varint of a non-negative int beyond 64 bits, through its little-endian bytes.
void put_big_varint(std::string& out, const py::object& idx) {
  const size_t bits = static_cast<size_t>(_PyLong_NumBits(idx.ptr()));
  // Rounded up to whole bytes: 65 bits give (65 + 7) / 8 = 9.
  py::bytes le = idx.attr("to_bytes")((bits + 7) / 8, "little");
  std::string_view v = le;
  put_varint_le(out, reinterpret_cast<const uint8_t*>(v.data()), v.size());
}

}  // namespace

void put_varint_py(std::string& out, py::handle value) {
  py::object idx = as_index(value);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && v < 0)) throw ValueError("varint value must not be negative");
  if (overflow == 0) {
    put_varint(out, static_cast<uint64_t>(v));
    return;
  }
  // Reached from 2^63 upwards, so values that would still fit an unsigned 64-bit integer take the
  // byte path too.
  put_big_varint(out, idx);
}

void put_signed_varint_py(std::string& out, py::handle value) {
  py::object idx = as_index(value);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    put_signed_varint(out, v);
    return;
  }
  // Beyond 64 bits: z = 2n for n >= 0, 2|n| - 1 for n < 0.
  py::object z = overflow > 0 ? idx.attr("__lshift__")(1)
                              : idx.attr("__neg__")().attr("__lshift__")(1).attr("__sub__")(1);
  // For n = 2^63, z is 2^64; for n = -2^63 - 1 it is 2 * (2^63 + 1) - 1 = 2^64 + 1.
  put_big_varint(out, z);
}

int64_t clamp_int(py::handle value) {
  py::object idx = as_index(value);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return v;
}

std::optional<int64_t> slice_bound(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyIndex_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    throw py::error_already_set();
  }
  const Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), nullptr);  // clamps on overflow
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(n);
}

py::object int_from_i128(i128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX)
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(v)));
  if (v >= 0) return int_from_u128(static_cast<u128>(v));
  // Negating the smallest i128, -2^127, would overflow; v + 1 can be negated, and the missing 1 is
  // added back in unsigned arithmetic, giving 2^127.
  return int_from_u128(static_cast<u128>(-(v + 1)) + 1).attr("__neg__")();
}

u128 u128_from_int(py::handle value) {
  PyObject* idx = PyNumber_Index(value.ptr());
  if (!idx) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(idx);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && n < 0)) return 0;
  if (overflow == 0) return static_cast<u128>(n);
  const int64_t bits = static_cast<int64_t>(_PyLong_NumBits(idx));
  if (bits > 128) return ~u128{0};
  unsigned char le[16] = {};
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(idx), le, 16, 1, 0) < 0) throw py::error_already_set();
  u128 out = 0;
  // The highest byte goes in first: for 2^64 only le[8] is 1, and the eight shifts after it move
  // it to bit 64.
  for (int i = 15; i >= 0; --i) out = (out << 8) | le[i];
  return out;
}

std::optional<std::vector<std::pair<uint64_t, uint64_t>>> u64_pairs(py::handle pairs) {
  if (!PyList_Check(pairs.ptr())) return std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(pairs.ptr())));
  for (py::handle pair : pairs) {
    if (!PyList_Check(pair.ptr()) || PyList_GET_SIZE(pair.ptr()) != 2) return std::nullopt;
    uint64_t ends[2];
    for (Py_ssize_t at = 0; at < 2; ++at) {
      PyObject* n = PyList_GET_ITEM(pair.ptr(), at);
      // bool is a subclass of int, so PyLong_Check alone would let True through.
      if (!PyLong_Check(n) || PyBool_Check(n)) return std::nullopt;
      ends[at] = PyLong_AsUnsignedLongLong(n);
      // The error flag decides, not the value, because 2^64 - 1 is both a valid number and what a
      // failed call returns.
      if (PyErr_Occurred()) {  // negative, or past 64 bits
        PyErr_Clear();
        return std::nullopt;
      }
    }
    out.emplace_back(ends[0], ends[1]);
  }
  return out;
}

}  // namespace qz7::py
