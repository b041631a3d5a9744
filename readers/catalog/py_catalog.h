// Module qz7_catalog on Python objects: QZ7Catalog, which scans a set of queryable
// containers as one table and skips whole files by the bounds of their zone maps,
// and _num, the catalogue's reading of a bound.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::readers::py {

namespace py = pybind11;

// float(x), after dropping the first and last characters of a text of two or more
// characters that starts with a double quote; None when float() refuses it.
py::object catalog_num(py::handle x);

// Defines QZ7Catalog on m.
void bind_catalog(py::module_& m);

}  // namespace qz7::readers::py
