// Read-only views of Python bytes-like objects (bytes, bytearray, memoryview, ...).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace qz7::py {

namespace py = pybind11;

// Holds a buffer of obj for the object's lifetime. A non-buffer object raises the
// interpreter's TypeError ("a bytes-like object is required, not 'str'").
class ByteView {
 public:
  explicit ByteView(py::handle obj);
  ~ByteView();
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  std::string_view view() const {
    return {static_cast<const char*>(buf_.buf), static_cast<size_t>(buf_.len)};
  }

 private:
  Py_buffer buf_{};
};

// A new bytes object holding data; MemoryError when it cannot be allocated.
inline py::bytes to_bytes(std::string_view data) {
  PyObject* b = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b);
}

}  // namespace qz7::py
