#include "text.h"

namespace qz7::py {

py::str latin1_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string_view latin1_view(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyUnicode_READY(s.ptr()) != 0) throw py::error_already_set();
  if (PyUnicode_KIND(s.ptr()) != PyUnicode_1BYTE_KIND) {
    // Let the codec raise its own UnicodeEncodeError with position and reason.
    PyObject* b = PyUnicode_AsLatin1String(s.ptr());
    if (!b) throw py::error_already_set();
    Py_DECREF(b);
    PyErr_SetString(PyExc_SystemError, "unexpected wide string");
    throw py::error_already_set();
  }
  return {static_cast<const char*>(PyUnicode_DATA(s.ptr())),
          static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr()))};
}

py::str utf8_str(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str utf8_str_strict(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string text_of(py::handle obj) {
  py::str s(obj);
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!b) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

std::string basename_text(py::handle path) {
  return text_of(py::module_::import("os").attr("path").attr("basename")(path));
}

py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) items.append(p);
  return py::str("").attr("join")(items);
}

}  // namespace qz7::py
