// The codec class QueryableJSON: a plain Python class (settable attributes,
// subclassable) whose operations are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qjson::py {

namespace py = pybind11;

// Defines QueryableJSON on m.
void add_codec_class(py::module_& m);

}  // namespace qz7::qjson::py
