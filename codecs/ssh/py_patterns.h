// The pattern objects of module codec_ssh: PREFIX_RE and the compiled templates.
//
// Both offer .match(string) like the interpreter's compiled expressions, returning
// None or a match object with group(), groups(), span(), start(), end() and string.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// Binds PatternMatch, PrefixPattern and TemplatePattern into m.
void bind_patterns(py::module_& m);

// The PREFIX_RE object.
py::object make_prefix_pattern();

}  // namespace qz7::py
