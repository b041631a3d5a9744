// Stream sets and statistics as Python dicts, in insertion order.
#pragma once

#include <pybind11/pybind11.h>

#include "framework/support/stream_set.h"

namespace qz7::py {

namespace py = pybind11;

// {name: bytes} in stream-set order.
py::dict to_dict(const StreamSet& streams);

// {key: int} in insertion order.
py::dict to_dict(const Stats& stats);

// A copy of a mapping of str names to bytes-like values: names in the mapping's key
// order (a snapshot taken first), as UTF-8 (UnicodeEncodeError for lone surrogates,
// TypeError for a name that is not str), values through the buffer protocol.
StreamSet stream_set_from(py::handle mapping);

}  // namespace qz7::py
