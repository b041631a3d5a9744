/*
 * Converts between Python objects and the values the codec stores: varints, vocabulary texts,
 * scaled coordinates and timestamps. The scalar conversions try a C++ shortcut first and leave
 * other arguments to Python operations, so both paths must agree on the values the shortcut
 * accepts. An error left by a failed shortcut has to be cleared before the fallback starts, or it
 * would surface in a later, unrelated call.
 */
#include "py_values.h"

#include <cmath>
#include <string>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/support/varint.h"
#include "value_forms.h"
#include "vocab_reader.h"

namespace qz7::osm::py {
namespace {

// Undoes zigzag: an even z is z / 2, an odd z is -(z + 1) / 2, so 4 gives 2 and 3 gives -2. The
// magnitude is built unsigned and negated as a Python int, so no signed 128-bit value is needed.
py::object signed_int(u128 z) {
  const u128 half = z >> 1;
  if (!(z & 1)) return qz7::py::int_from_u128(half);
  py::object mag = qz7::py::int_from_u128(half + 1);
  return py::reinterpret_steal<py::object>(PyNumber_Negative(mag.ptr()));
}

py::str str_of(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void check(PyObject* o) {
  if (!o) throw py::error_already_set();
}

}  // namespace

py::tuple decode_signed_varint(py::handle buf, py::handle pos) {
  if (PyLong_CheckExact(pos.ptr()) && PyObject_CheckBuffer(buf.ptr())) {
    // A position too large for long long returns -1 with an error set, so it takes the same way
    // out as a negative one, and the error is cleared below.
    const long long p = PyLong_AsLongLong(pos.ptr());
    if (p >= 0) {
      qz7::py::ByteView view(buf);
      size_t at = static_cast<size_t>(p);
      const u128 z = read_varint128(view.view(), at);
      return py::make_tuple(signed_int(z), py::int_(at));
    }
    PyErr_Clear();
  }
  // Any other argument: decode_varint decides (sequences, negative positions, errors).
  py::tuple r = py::module_::import("codec_ssh").attr("decode_varint")(buf, pos);
  py::object z = r[0];
  py::object one = py::int_(1);
  py::object odd = z.attr("__and__")(one);
  py::object value = odd.cast<bool>() ? z.attr("__add__")(one).attr("__rshift__")(one).attr("__neg__")()
                                      : z.attr("__rshift__")(one);
  return py::make_tuple(value, r[1]);
}

py::list decode_vocab(py::handle buf) {
  qz7::py::ByteView view(buf);
  py::list out;
  for (std::string_view item : read_vocab(view.view())) out.append(str_of(item));
  return out;
}

py::object quant(py::handle s) {
  double x = 0;
  bool have = false;
  if (PyUnicode_Check(s.ptr())) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (utf8) {
      if (auto v = parse_ascii_float({utf8, static_cast<size_t>(n)})) x = *v, have = true;
    } else {
      PyErr_Clear();
    }
  }
  if (!have) {
    py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(s.ptr()));
    check(f.ptr());
    x = PyFloat_AsDouble(f.ptr());
  }
  const double product = x * 1e7;
  // Tested on the product, since a finite x can overflow too: 1e305 * 1e7 is infinite.
  if (std::isinf(product)) {
    PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
    throw py::error_already_set();
  }
  if (std::isnan(product)) {
    PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
    throw py::error_already_set();
  }
  // nearbyint in the default rounding mode sends halves to the even neighbour, as Python's round
  // does: 2.5 gives 2 and 3.5 gives 4.
  py::object r = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::nearbyint(product)));
  check(r.ptr());
  return r;
}

py::str fmt_coord(py::handle q) {
  if (PyLong_Check(q.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
    // -1 is also a valid value, so only -1 with a pending error means failure; an integer beyond
    // long long sets overflow and takes the float path.
    if (!(v == -1 && PyErr_Occurred()) && overflow == 0) {
      char buf[64];
      return py::str(buf, format_coordinate(buf, v));
    }
    PyErr_Clear();
  }
  py::object ten_million = py::float_(1e7);
  py::object quotient = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(q.ptr(), ten_million.ptr()));
  check(quotient.ptr());
  py::str text = py::reinterpret_steal<py::str>(PyObject_Format(quotient.ptr(), py::str(".7f").ptr()));
  check(text.ptr());
  // Zeros go first, then the point: 100000000 gives "10.0000000", then "10." and "10", while
  // stripping both characters in one call would leave "1".
  return text.attr("rstrip")("0").attr("rstrip")(".");
}

py::object parse_ts(py::handle ts) {
  if (PyUnicode_Check(ts.ptr())) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(ts.ptr(), &n);
    int64_t seconds;
    if (utf8 && canonical_timestamp({utf8, static_cast<size_t>(n)}, seconds)) return py::int_(seconds);
    PyErr_Clear();
  }
  // Every other form (and every error) is the interpreter's strptime.
  py::object datetime = py::module_::import("datetime").attr("datetime");
  py::object dt = datetime.attr("strptime")(ts, "%Y-%m-%dT%H:%M:%SZ");
  // strptime returns a datetime without a zone, so the seconds are computed from its fields as
  // UTC, free of any local-time conversion: 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
  const int64_t days = days_from_civil(dt.attr("year").cast<int64_t>(), dt.attr("month").cast<unsigned>(),
                                       dt.attr("day").cast<unsigned>());
  return py::int_(days * 86400 + dt.attr("hour").cast<int64_t>() * 3600 + dt.attr("minute").cast<int64_t>() * 60 +
                  dt.attr("second").cast<int64_t>());
}

py::str fmt_ts(py::handle epoch) {
  char buf[24];
  if (PyLong_Check(epoch.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(epoch.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "timestamp out of range for platform time_t");
      throw py::error_already_set();
    }
    return py::str(buf, format_timestamp(buf, v));
  }
  // Non-integers (floats) go through the interpreter's datetime; the fields are then
  // written as for an integer.
  py::object dt_mod = py::module_::import("datetime");
  py::object dt = dt_mod.attr("datetime").attr("fromtimestamp")(epoch, dt_mod.attr("timezone").attr("utc"));
  const int64_t days = days_from_civil(dt.attr("year").cast<int64_t>(), dt.attr("month").cast<unsigned>(),
                                       dt.attr("day").cast<unsigned>());
  // Only whole fields are read, so a fraction is dropped towards the earlier second: -0.5 is
  // 23:59:59.5 on 1969-12-31 and prints as 23:59:59.
  const int64_t seconds = days * 86400 + dt.attr("hour").cast<int64_t>() * 3600 +
                          dt.attr("minute").cast<int64_t>() * 60 + dt.attr("second").cast<int64_t>();
  return py::str(buf, format_timestamp(buf, seconds));
}

}  // namespace qz7::osm::py
