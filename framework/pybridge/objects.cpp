/*
 * Wraps C API calls so that a failure leaves as error_already_set, which takes over the pending
 * Python error. The two number readers differ: a ValueError means "not a number" to them and
 * becomes a null object. unpack_exact collects items one by one and checks the count afterwards.
 */
#include "objects.h"

namespace qz7::py {

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

bool equals(py::handle a, py::handle b) {
  const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

bool truthy(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

py::object float_or_null(py::handle text) {
  if (PyObject* f = PyFloat_FromString(text.ptr())) return py::reinterpret_steal<py::object>(f);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

py::object number_or_null(py::handle text) {
  if (PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr()))
    return py::reinterpret_steal<py::object>(v);
  // Only a ValueError leads on to float: "12" is an int, "1.5" fails as int and becomes a float,
  // "abc" fails both and gives null.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return float_or_null(text);
}

std::vector<py::object> unpack_exact(py::handle value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // One item past n is enough to prove there are too many, so an endless iterator stops too: with
  // n = 2 the loop ends once it holds 3.
  while (items.size() <= n) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      // PyIter_Next returns null both at the end and on an error; only the pending error tells
      // them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() > n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw py::error_already_set();
  }
  if (items.size() < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
    throw py::error_already_set();
  }
  return items;
}

}  // namespace qz7::py
