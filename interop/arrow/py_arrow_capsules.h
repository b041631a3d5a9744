// Exported arrays to pyarrow through the Arrow PyCapsule interface: pyarrow imports
// the C structs without copying a buffer, and releases them when it is done.
#pragma once

#include <pybind11/pybind11.h>

#include "interop/arrow/arrow_export.h"

namespace qz7::py::arrow {

namespace py = pybind11;

// Defines on m the module-private class _ExportedArray, whose __arrow_c_array__
// hands out ("arrow_schema", "arrow_array") capsules once. Called by the one module
// that owns the class.
void bind_exported_array(py::module_& m);

// The pyarrow object of a column: pyarrow.array of its one array, or
// pyarrow.chunked_array of its arrays in order. REQUIRES: bind_exported_array ran in
// a loaded module, and col holds at least one array.
py::object column_object(py::handle pyarrow, arrow_export::Column&& col);

}  // namespace qz7::py::arrow
