// The compression pipeline as module qz7 offers it: compress with the verification
// gate and the RAW fallback, decompress with the digest check, line chunking and the
// framed stream container (py_stream.h), the bounded paths (py_bounded.h).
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

// Starts compress's RAW pass (the input compressed whole by backend at preset, its
// first max_lines lines when given) ahead of the call, when threads and memory allow,
// so that it runs while the caller still decides the domain; the next compress of the
// same input path, line limit, backend and preset takes it up, and the container is
// the same as without it. One pass is held at a time: starting another, or
// drop_raw_ahead, calls the one held off. The read of the input reports its bytes to
// reading, the pass to raw_pass (either may be nullptr). Whether a pass started.
// REQUIRES: the GIL.
bool start_raw_ahead(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset,
                     progress::Part* reading = nullptr, progress::Part* raw_pass = nullptr);
void drop_raw_ahead();

// Packs made ahead of compress while the automatic selection runs. They are wanted
// only while a RAW pass is held ahead for input_path, without a line limit: the
// selection then offers each candidate's stream set of the whole input, which is
// packed beside it at that pass's backend and preset, on a thread of its own when one
// is granted (else not at all). compress of the domain takes the pack up when its own
// stream set is the same, stream for stream; the container is the same as without
// it. keep_pack_ahead calls off the packs of every other domain; drop_raw_ahead every
// pack. REQUIRES: the GIL.
bool packs_ahead_wanted(py::handle input_path);
void offer_pack_ahead(py::handle domain, py::handle streams, py::handle stored);
void keep_pack_ahead(py::handle domain);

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
