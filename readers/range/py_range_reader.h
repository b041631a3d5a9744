// Module qz7_rangereader: RangeReader, the seek reader of queryable containers on a
// local file (only the directory, the small streams and the blocks a query touches
// are read), and _read_uvarint, the varint reader for binary file objects.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::readers::py {

namespace py = pybind11;

// Defines RangeReader on m.
void bind_range_reader(py::module_& m);

// An unsigned LEB128 varint of any length read from f through f.read(1), leaving f
// after it. EOFError("truncated varint") when f ends inside it.
py::object read_uvarint(py::handle f);

}  // namespace qz7::readers::py
