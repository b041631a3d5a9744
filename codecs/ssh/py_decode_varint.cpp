#include "py_decode_varint.h"

#include "framework/pybridge/ints.h"
#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::py {
namespace {

Py_ssize_t index_of(py::handle pos) {
  if (!PyIndex_Check(pos.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(pos.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t p = PyNumber_AsSsize_t(pos.ptr(), nullptr);  // huge values clamp
  if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
  return p;
}

// The reading loop over any byte source, with the interpreter's indexing: a negative
// position counts from the end.
template <class ByteAt>
py::tuple read(Py_ssize_t len, Py_ssize_t pos, ByteAt byte_at) {
  u128 result = 0;
  unsigned shift = 0;
  while (true) {
    if (pos >= len) throw ValueError("truncated varint");
    const Py_ssize_t at = pos < 0 ? pos + len : pos;
    if (at < 0) throw IndexError("index out of range");
    const unsigned b = byte_at(at);
    ++pos;
    result |= static_cast<u128>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
    shift += 7;
    if (shift > 63) throw ValueError("varint too long");
  }
  return py::make_tuple(int_from_u128(result), py::int_(pos));
}

}  // namespace

py::tuple decode_varint(py::handle buf, py::handle pos_obj) {
  const Py_ssize_t pos = index_of(pos_obj);
  if (PyObject_CheckBuffer(buf.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_SIMPLE) == 0) {
      struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
      } release{&view};
      const auto* data = static_cast<const unsigned char*>(view.buf);
      // Fast path: one-byte varint.
      if (pos >= 0 && pos < view.len && data[pos] < 0x80)
        return py::make_tuple(py::int_(data[pos]), py::int_(pos + 1));
      return read(view.len, pos, [&](Py_ssize_t i) { return static_cast<unsigned>(data[i]); });
    }
    PyErr_Clear();  // not a simple byte buffer: read it as a sequence
  }
  const Py_ssize_t len = PyObject_Length(buf.ptr());
  if (len < 0) throw py::error_already_set();
  // Only the low eight bits of an element count, as "b & 0x7F" and "b & 0x80" see
  // them; an element that is no integer fails in the "&" with the interpreter's TypeError.
  const py::int_ low_byte(0xFF);
  return read(len, pos, [&](Py_ssize_t i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(buf.ptr(), i));
    if (!item) throw py::error_already_set();
    py::object low = py::reinterpret_steal<py::object>(PyNumber_And(item.ptr(), low_byte.ptr()));
    if (!low) throw py::error_already_set();
    const long b = PyLong_AsLong(low.ptr());
    if (b == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<unsigned>(b) & 0xFF;
  });
}

}  // namespace qz7::py
