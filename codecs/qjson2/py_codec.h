// The codec class MultiTemplateJSON: a plain Python class (settable attributes,
// subclassable) whose operations are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qjson2::py {

namespace py = pybind11;

// Defines MultiTemplateJSON on m, whose QueryableJSON attribute the methods use.
void add_codec_class(py::module_& m);

}  // namespace qz7::qjson2::py
