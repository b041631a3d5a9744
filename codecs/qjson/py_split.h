// split_line, scan_value_spans and _balanced_end as Python functions on str of any
// kind, and _KEY_RE.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qjson::py {

namespace py = pybind11;

// Binds split_line, scan_value_spans, _balanced_end and _KEY_RE on m.
void bind_split_functions(py::module_& m);

}  // namespace qz7::qjson::py
