/*
 * Carries stream sets between C++ and Python in two ways. to_dict and stream_set_from copy the
 * bytes, so their results stand alone. StreamSetArg and StreamLookup keep a ByteView for each
 * value and give out views into it, which end with the object. StreamLookup only borrows its
 * mapping, which must outlive it.
 */
#include "stream_dict.h"

#include "buffer.h"
#include "errors.h"

namespace qz7::py {

py::dict to_dict(const StreamSet& streams) {
  py::dict d;
  for (const auto& [name, data] : streams.items) d[py::str(name)] = to_bytes(data);
  return d;
}

py::dict to_dict(const Stats& stats) {
  py::dict d;
  for (const auto& [key, value] : stats.items) d[py::str(key)] = py::int_(value);
  return d;
}

StreamSet stream_set_from(py::handle mapping) {
  // The keys are listed first because fetching a value may run Python code that changes the
  // mapping.
  py::list names(py::reinterpret_borrow<py::object>(mapping));
  StreamSet out;
  for (py::handle name : names) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(mapping.ptr(), name.ptr()));
    if (!value) throw py::error_already_set();
    if (!PyUnicode_Check(name.ptr())) {
      PyErr_Format(PyExc_TypeError, "stream name must be str, not %.200s", Py_TYPE(name.ptr())->tp_name);
      throw py::error_already_set();
    }
    Py_ssize_t len = 0;
    // The UTF-8 text belongs to the str object, which the names list keeps alive; the explicit
    // length keeps a NUL inside a name.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!utf8) throw py::error_already_set();
    ByteView view(value);
    out.put(std::string_view(utf8, static_cast<size_t>(len)), std::string(view.view()));
  }
  return out;
}

std::string_view StreamLookup::require(const char* name) {
  PyObject* v = PyObject_GetItem(streams_.ptr(), py::str(name).ptr());
  if (!v) {
    // Only a missing name points to a damaged archive; other errors of the lookup pass on without
    // that reason.
    if (PyErr_ExceptionMatches(PyExc_KeyError))
      add_reason_to_pending("damaged archive: no stream " + std::string(py::repr(py::str(name))));
    throw py::error_already_set();
  }
  py::object value = py::reinterpret_steal<py::object>(v);
  // Held through a pointer, so the ByteView stays where it is when held_ grows.
  held_.push_back(std::make_unique<ByteView>(value));
  return held_.back()->view();
}

std::optional<std::string_view> StreamLookup::find(const char* name) {
  PyObject* v = PyObject_GetItem(streams_.ptr(), py::str(name).ptr());
  if (!v) {
    // Absence is a normal answer here, so the KeyError is cleared; left pending, it would upset
    // later Python calls.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  py::object value = py::reinterpret_steal<py::object>(v);
  held_.push_back(std::make_unique<ByteView>(value));
  return held_.back()->view();
}

StreamSetArg::StreamSetArg(py::handle mapping) {
  // PyMapping_Check also accepts a list or a str, so items is asked for as well.
  if (!PyMapping_Check(mapping.ptr()) || !py::hasattr(mapping, "items")) {
    PyErr_Format(PyExc_TypeError, "a stream set must be a mapping, not '%.200s'", Py_TYPE(mapping.ptr())->tp_name);
    throw py::error_already_set();
  }
  for (py::handle item : mapping.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::handle name = kv[0];
    if (!PyUnicode_Check(name.ptr())) {
      PyErr_Format(PyExc_TypeError, "stream names must be str, not '%.200s'", Py_TYPE(name.ptr())->tp_name);
      throw py::error_already_set();
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!utf8) throw py::error_already_set();
    views_.push_back(std::make_unique<ByteView>(kv[1]));
    // The name is copied, but the data is a view into the buffer that the entry just added to
    // views_ holds.
    items_.emplace_back(std::string(utf8, static_cast<size_t>(len)), views_.back()->view());
  }
}

}  // namespace qz7::py
