// Cell rules as Python functions: splitting, unquoting, number forms, column typing
// and zone maps.
#pragma once

#include <pybind11/pybind11.h>


#include "codecs/qcolumnar/cells.h"

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// QueryableColumnar._split: the cells of ln by the codec's delim and quote_aware.
py::list split_method(py::handle self, py::handle ln);

// Binds _unquote, _split_quote_aware, _as_float, _is_canonical_int, _col_type and
// _encode_zonemap on m.
void bind_cell_functions(py::module_& m);

}  // namespace qz7::qcolumnar::py
