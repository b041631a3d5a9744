// The footer parsers as Python functions: meta record dict and index entry tuples.
#pragma once

#include <pybind11/pybind11.h>

#include "codecs/qcolumnar/layout.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// {"nlines", "trailing", "delim", "ncols", "rg", "n_struct", "nrg", "coltypes"}.
py::dict meta_dict(const Meta& meta);

// QueryableColumnar._parse_meta.
py::dict parse_meta_py(py::handle meta);

// QueryableColumnar._parse_index: m is any mapping with "nrg", "ncols", "coltypes".
py::list parse_index_py(py::handle index, py::handle m);

// One IndexEntry tuple (off, clen, zmin, zmax).
py::tuple entry_tuple(const IndexEntry& e);

}  // namespace qz7::qcolumnar::py
