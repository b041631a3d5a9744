// Plain Python classes whose methods are C++ functions: the class is made by type()
// (settable attributes, subclassable, extendable across modules) and each method is
// bound with pybind11.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

namespace qz7::py {

namespace py = pybind11;

// type(name, bases, ns).
inline py::object new_class(const char* name, py::handle bases, py::handle ns) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

// A class of module m without bases: its namespace holds "__module__" (m's name),
// "__doc__", then the items of attrs in their order.
inline py::object module_class(py::module_& m, const char* name, const char* doc, const py::dict& attrs = py::dict()) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = doc;
  for (auto kv : attrs) ns[kv.first] = kv.second;
  return new_class(name, py::tuple(), ns);
}

// Binds fn as the method name of cls. pybind11 treats a function named __init__ as a
// constructor of its own classes, so the initialiser carries another function name.
template <typename... Extra>
void method(py::object& cls, const char* name, auto&& fn, const Extra&... extra) {
  const char* fname = std::string_view(name) == "__init__" ? "init" : name;
  cls.attr(name) = py::cpp_function(std::forward<decltype(fn)>(fn), py::name(fname), py::is_method(cls), extra...);
}

// Binds fn as the static method name of cls.
template <typename... Extra>
void static_method(py::object& cls, const char* name, auto&& fn, const Extra&... extra) {
  cls.attr(name) = py::staticmethod(py::cpp_function(std::forward<decltype(fn)>(fn), py::name(name), extra...));
}

}  // namespace qz7::py
