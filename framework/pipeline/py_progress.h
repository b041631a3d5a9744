// The progress meter of module qz7 for the modules that drive its compression.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// _Progress, _ProgressPart and _progress_pause: the progress meter for the modules
// that run compression from outside module qz7 (py_progress.cpp).
void bind_progress(py::module_& m);

}  // namespace qz7::py
