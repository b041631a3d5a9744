// QueryableColumnar.query on Python stream sets.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/qcolumnar/query.h"
#include "framework/pushdown/py_answer.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

using pushdown::py::projection_of;
using pushdown::py::rows_list;
using pushdown::py::stats_dict;

// (rows, stats): rows a list of tuples of cell texts in projection order, stats the
// ScanStats dict (not_searched: the verbatim_rows of the "verbatim" stream).
// read_block, when given, is called on this thread as read_block(off, clen) and must
// return clen bytes.
py::tuple query_method(py::handle self, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block);

}  // namespace qz7::qcolumnar::py
