// xz presets given from Python, read as lzma.compress reads them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace qz7::py {

namespace py = pybind11;

// None gives the default preset 6; an int (bool included) must fit 32 bits unsigned:
// OverflowError for a negative or larger value, TypeError "an integer is required"
// for anything else. Whether liblzma accepts the value is for xz_compress to say.
uint32_t xz_preset(py::handle preset);

// As xz_preset, then lzma.LZMAError "Invalid or unsupported options" for a preset
// liblzma refuses, as the compressor would refuse it, before anything is compressed.
uint32_t supported_xz_preset(py::handle preset);

}  // namespace qz7::py
