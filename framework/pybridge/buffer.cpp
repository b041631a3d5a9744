/*
 * Acquires a Python object's contiguous buffer on construction and releases it on destruction.
 */
#include "buffer.h"

namespace qz7::py {

ByteView::ByteView(py::handle obj) {
  if (PyObject_GetBuffer(obj.ptr(), &buf_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

ByteView::~ByteView() { PyBuffer_Release(&buf_); }

}  // namespace qz7::py
