// The compression pipeline as module qz7 offers it: compress with the verification
// gate and the RAW fallback (in_memory_compress.h), decompress with the digest check
// (decompress.h), line chunking and the framed stream container (py_stream.h), the
// bounded paths (py_bounded.h). The arguments are converted, the compression path
// called without the GIL, its refusals translated.
//
// Every writer writes a temporary file beside its destination and renames it over the
// destination only when complete, and refuses an output that is its own input.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/pipeline/py_bounded.h"
#include "framework/pipeline/py_progress.h"
#include "framework/pipeline/py_stream.h"
#include "framework/support/file_io.h"
#include "framework/support/progress.h"

namespace qz7::py {

namespace py = pybind11;

py::int_ compress(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                  py::handle template_csv, py::handle max_lines, py::handle delimiter, py::handle quote_aware,
                  py::handle backend, py::handle row_group, py::handle bloom, py::handle quiet,
                  py::handle keep_queryable, py::handle block_backend, py::handle header);

// Starts compress's RAW pass ahead of the call (work_ahead.h: start_raw_ahead), for an
// input path, an int backend and preset, and a line limit that is None or an int; any
// other arguments start none. drop_raw_ahead calls off the pass and the packs held.
// REQUIRES: the GIL (released while the work held before stops).
bool start_raw_ahead(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset,
                     progress::Part* reading = nullptr, progress::Part* raw_pass = nullptr);
void drop_raw_ahead();

// The bounded-memory encode of the queryable codecs (encode_streaming), gated
// against the input read back whole; no RAW container. header as compress's (the
// queryable columnar codec's header decision; None lets the header rule decide).
py::int_ compress_queryable_streaming(py::handle domain, py::handle input_path, py::handle output_path,
                                      py::handle preset, py::handle delimiter, py::handle backend,
                                      py::handle row_group, py::handle header);

// quiet: no progress, bundle or integrity line is printed (a library caller's decode).
void decompress(py::handle input_path, py::handle output_path, bool quiet);

// Prints the integrity line for data already written to output_path; on a digest
// mismatch removes output_path and raises QZ7Error.
void verify_integrity(py::handle data, py::handle expected, py::handle output_path);

}  // namespace qz7::py
