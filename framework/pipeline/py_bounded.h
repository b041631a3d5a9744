// The arguments of module qz7's compress entry points as the compression path takes
// them, and compress of a line-oriented input in primed frames (bounded_compress.h
// beneath).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "framework/pipeline/bounded_compress.h"

namespace qz7::py {

namespace py = pybind11;

// A compress's request: the paths (fs_path; the input's copy when a SpooledInput holds
// one, py_spool.h) and the output as given, the input's base name for the reports, preset and backend as integers (clamp_int), the decode ceiling
// in force. The conversions' errors pass as they are. REQUIRES: the GIL.
pipeline::BoundedRequest compress_request(py::handle domain, py::handle input_path, py::handle output_path,
                                          py::handle preset, py::handle backend, bool quiet);
// The codecs of the bounded paths for a compress of domain: line codecs made as
// compress_stream makes them, and, when table is not null (the caller's codec, which has
// a bounded encode), table with a fresh codec of the domain for its gate.
pipeline::BoundedCodecs bounded_codecs(py::handle domain, py::handle delimiter, py::handle quote_aware,
                                       pipeline::TableCodec* table);

// compress of a line-oriented input in primed frames shaped to the budget, for a
// caller that waits on the work (bounded_compress.h: compress_in_primed_frames);
// nullopt (nothing written) when they do not apply, or the input is no path or the
// preset or backend no int. Returns the size written.
std::optional<py::int_> compress_framed(py::handle domain, py::handle input_path, py::handle output_path,
                                        py::handle preset, py::handle delimiter, py::handle quote_aware,
                                        py::handle backend);
// Whether compress of the file at path, of size bytes, runs in memory (memory_plan.h).
bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset);

}  // namespace qz7::py
