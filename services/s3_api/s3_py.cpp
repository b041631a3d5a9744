/*
 * Carries text between Python and the plain C++ layer, and writes Python values as JSON straight
 * into a string. append_json_value recurses through containers, handles exact built-in types
 * itself and leaves other values to json.dumps. Failed Python calls surface as pybind11
 * exceptions.
 */
#include "services/s3_api/s3_py.h"

#include <cmath>

#include "framework/support/utf8.h"
#include "services/s3_api/json_text.h"

namespace qz7::s3::py {

std::string utf8_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string(p, static_cast<size_t>(n));
  // The fast path fails on a lone surrogate and leaves an error set, which must be cleared before
  // the next Python call.
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  // The bytes are copied out before the reference owned here is released.
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

py::str str_of(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  // The decoder returns a new reference; stealing it hands over ownership, where borrowing would
  // leak it.
  return py::reinterpret_steal<py::str>(s);
}

py::str str_replacing(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

HeaderMap header_map(py::handle mapping) {
  HeaderMap out;
  for (py::handle item : py::iter(py::reinterpret_borrow<py::object>(mapping).attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // A name that occurs twice keeps its last value.
    out[utf8_of(pair[0])] = utf8_of(pair[1]);
  }
  return out;
}

std::string quoted(py::handle text) { return utf8_of(py::repr(text)); }

std::string verdict_reason(const Verdict& v) {
  // The name goes back to a str first because the choice of quotes and escapes belongs to Python's
  // repr.
  return reason_text(v, [](std::string_view name) { return quoted(str_of(name)); });
}

namespace {

// True when every key of the dict is a str (json.dumps converts other keys itself).
bool text_keys(PyObject* dict) {
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key)) return false;
  return true;
}

}  // namespace

void append_json_str(std::string& out, py::handle text) {
  PyObject* s = text.ptr();
  // The reads below don't check the type, so text must be a str. They yield whole code points
  // whatever the storage width, and splitting into surrogate pairs is left to
  // append_json_code_point.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.push_back('"');
  for (Py_ssize_t i = 0; i < n; ++i) append_json_code_point(out, PyUnicode_READ(kind, data, i));
  out.push_back('"');
}

void append_json_value(std::string& out, py::handle v) {
  // The checks below are for exact types: a subclass may have its own str or repr, so it goes to
  // json.dumps at the end.
  PyObject* o = v.ptr();
  if (o == Py_None) {
    out += "null";
  } else if (o == Py_True) {
    out += "true";
  } else if (o == Py_False) {
    out += "false";
  } else if (PyUnicode_CheckExact(o)) {
    append_json_str(out, v);
  } else if (PyLong_CheckExact(o)) {
    out += utf8_of(py::str(v));
  } else if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AS_DOUBLE(o);
    // Python's repr would give nan and inf here, which json.dumps spells differently.
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else out += utf8_of(py::repr(v));
  } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    out.push_back('[');
    bool first = true;
    for (py::handle item : v) {
      if (!first) out += ", ";
      first = false;
      append_json_value(out, item);
    }
    out.push_back(']');
  } else if (PyDict_CheckExact(o) && text_keys(o)) {
    out.push_back('{');
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    bool first = true;
    // Keys and values are borrowed references, valid while the dict holds them, so nothing may
    // change the dict during the loop.
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!first) out += ", ";
      first = false;
      append_json_str(out, key);
      out += ": ";
      append_json_value(out, value);
    }
    out.push_back('}');
  } else {
    // Also reached for a nested value; its text fits in place because json.dumps uses the same
    // default separators.
    out += utf8_of(py::module_::import("json").attr("dumps")(v));
  }
}

std::optional<py::object> json_of_body(py::handle body) {
  // json.loads would raise on an empty body, so this case is answered first.
  if (py::len(body) == 0) return py::object(py::dict());
  try {
    return py::module_::import("json").attr("loads")(body);
  } catch (py::error_already_set& e) {
    // Malformed JSON and undecodable bytes both raise subclasses of ValueError; too deep nesting
    // raises RecursionError.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    return std::nullopt;
  }
}

}  // namespace qz7::s3::py
