// Line chunking and the framed stream container as module qz7 offers them
// (framed_compress.h, framed_decode.h beneath).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pipeline/bounded_compress.h"
#include "framework/support/file_io.h"

namespace qz7::py {

namespace py = pybind11;

// _line_chunks(src, chunk_lines): a lazy iterator of chunks; _chunk_to_lines(chunk).
void bind_line_chunks(py::module_& m);
py::tuple chunk_to_lines(py::handle chunk);

// The framed stream container of input_path (a path, or an open byte stream read line
// by line) in chunks of chunk_lines lines (None: 500000), written to output_path; the
// report is labelled label when one is given. A path that names a stream read once (a
// pipe, a FIFO, /dev/stdin) is read a chunk at a time as it comes, never copied, and
// archived as the same bytes in a file are. The chunks of a path are sized to the memory
// budget (bounded_compress.h: stream_frames_within_budget): lines not given are lowered
// to fit, lines given that do not fit are refused (QZ7Error) before any work. A chunk
// that fails its gate still leaves the file written, then the refusal line and
// SystemExit(2).
py::int_ compress_stream(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                         py::handle chunk_lines, py::handle delimiter, py::handle quote_aware, py::handle backend,
                         py::handle label);

// compress_stream of the stream at input_path (unlabelled) whose first bytes were read
// already: head, whose descriptor it takes (and closes).
py::int_ compress_stream_from_head(py::handle domain, py::handle input_path, py::handle output_path,
                                   py::handle preset, py::handle chunk_lines, py::handle delimiter,
                                   py::handle quote_aware, py::handle backend, pipeline::StreamHead head);

// A framed container without its trailer (expected None) was cut short: QZ7Error
// "truncated stream container: no integrity trailer", before anything is written.
void decompress_stream(py::handle blob, py::handle output_path, py::handle expected);

}  // namespace qz7::py
