// The footer parsers as Python functions: meta record dict and index entry tuples.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/pushdown/py_answer.h"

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

using pushdown::py::coltypes_list;

// A type code compared as the interpreter compares it with T_INT and T_DEC: T_INT,
// T_DEC, else T_TEXT.
uint8_t type_code(py::handle t);

// The type codes of the first n items of a Python sequence of types (its IndexError
// when it holds fewer).
std::vector<uint8_t> type_codes(py::handle types, size_t n);

}  // namespace qz7::qcolumnar::py
