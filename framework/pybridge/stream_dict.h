// Stream sets and statistics as the interpreter's insertion-ordered dicts.
#pragma once

#include <pybind11/pybind11.h>

#include "framework/support/stream_set.h"

namespace qz7::py {

namespace py = pybind11;

// {name: bytes} in the stream set's order.
py::dict to_dict(const StreamSet& streams);

// {key: int} in the statistics' order.
py::dict to_dict(const Stats& stats);

}  // namespace qz7::py
