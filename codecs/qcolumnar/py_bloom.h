// The bloom filter functions as Python functions.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// Binds _bloom_m, _fnv1a, _bloom_hashes, _bloom_build, _bloom_maybe,
// _build_bloom_stream and _parse_bloom_stream on m.
void bind_bloom_functions(py::module_& m);

}  // namespace qz7::qcolumnar::py
