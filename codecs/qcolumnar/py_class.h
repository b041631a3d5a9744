// Binding the operations of a codec class: the codec classes are plain Python classes
// (settable attributes, subclassable) whose methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

namespace qz7::qcolumnar::py {

namespace py = pybind11;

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

}  // namespace qz7::qcolumnar::py
