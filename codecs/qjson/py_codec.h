// The codec class QueryableJSON: a plain Python class (settable attributes,
// subclassable) whose operations are C++ functions; and the parts of it that the
// multi-template codec runs on its sub-encodings.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "codecs/qjson/encoder.h"

namespace qz7::qjson::py {

namespace py = pybind11;

// Defines QueryableJSON on m.
void add_codec_class(py::module_& m);

// The settings of one encode by codec (a QueryableJSON): the rows per group are
// row_group when it is true as a value, else codec.row_group, and must be a positive
// integer below 2^63 (ValueError "qjson: the row group size must be a positive
// integer, not ..."); block_backend (absent: "auto"), block_preset and the encode
// workers are read now. REQUIRES: the GIL.
EncodeOptions encode_options(py::handle codec, py::handle row_group);

// max_lines of an encode: None for every line, else a count of leading lines;
// anything else, a negative count included, is ValueError "<domain>: max_lines must
// be None or a non-negative integer, not ...". Counts beyond 2^63 saturate.
std::optional<uint64_t> line_limit(py::handle max_lines, const char* domain);

// The full decode of a codec-8 stream set (any mapping of names to bytes-like
// values), as QueryableJSON.decode gives it, into a new string. Streams are looked up
// in the order meta, template, index, blocks, verbatim, row_modes (KeyError naming
// the first one missing); ValueError "qjson: decoded output exceeds the container
// ceiling" when the output would pass max_output, before it is built. REQUIRES: the
// GIL (released around block work).
std::string decode_to_string(py::handle streams, uint64_t max_output);

}  // namespace qz7::qjson::py
