// compress over inputs whose in-memory encode would not fit the memory budget, as
// module qz7 offers it (bounded_compress.h beneath).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"

namespace qz7::py {

namespace py = pybind11;

// compress over an input whose in-memory encode would not fit the memory budget
// (bounded_compress.h); codec: compress's codec of domain, whose bounded encode keeps a
// queryable input queryable. nullopt when the input fits (compress goes on as always),
// is no regular file, or a line limit is given. Returns the size written.
std::optional<py::int_> compress_within_budget(py::handle domain, py::handle input_path, py::handle output_path,
                                               py::handle preset, py::handle max_lines, py::handle delimiter,
                                               py::handle quote_aware, py::handle backend, bool quiet,
                                               py::handle codec = py::none());
// compress of a line-oriented input in primed frames shaped to the budget, for a
// caller that waits on the work (bounded_compress.h: compress_in_primed_frames).
std::optional<py::int_> compress_framed(py::handle domain, py::handle input_path, py::handle output_path,
                                        py::handle preset, py::handle delimiter, py::handle quote_aware,
                                        py::handle backend);
// compress_queryable_streaming of an input whose gate would not fit in memory
// (bounded_compress.h: compress_queryable_over_budget); codec is the encoding codec.
std::optional<py::int_> compress_queryable_over_budget(py::handle domain, py::handle codec, py::handle input_path,
                                                       py::handle output_path, py::handle preset,
                                                       py::handle delimiter, py::handle backend);
// Whether compress of the file at path, of size bytes, runs in memory (memory_plan.h).
bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset);

}  // namespace qz7::py
