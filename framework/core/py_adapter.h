// Adapter: the base class of domain adapters and its compression run.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// Creates class Adapter in m: a plain Python class (no constructor of its own,
// instances with a __dict__), so a subclass need not call the base __init__.
// Class attribute name = "base". Hooks parse(input_path) and get_field_specs()
// raise NotImplementedError(); get_vocabs() returns {}. compress(input_path,
// output_path, preset=9) runs the whole pipeline and returns the file size; every
// hook and the adapter's name are looked up on the instance, so subclasses
// override them as usual. A run whose output_path names the input file itself is
// refused with ValueError before anything is printed or parsed.
void add_adapter_class(py::module_& m);

}  // namespace qz7::py
