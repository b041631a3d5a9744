// The interpreter's side of the compression path (host.h, stream_codec.h): a Host that
// prints through sys.stdout and runs the signal handlers, and the codec objects of
// make_codec behind the path's codec interfaces. The path runs without the GIL; these
// take it for each call into the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "framework/pipeline/host.h"
#include "framework/pipeline/py_report.h"
#include "framework/pipeline/queryable_bounded.h"
#include "framework/pipeline/stream_codec.h"

namespace qz7::py {

namespace py = pybind11;

// Lines through sys.stdout; a stop is what check_signals() raises; a stop is any error
// of the interpreter that is no Exception (KeyboardInterrupt, SystemExit).
class PyHost : public pipeline::Host {
 public:
  void say(const std::string& line) override;
  void check_stop() override;
  bool is_stop(const std::exception_ptr& error) const override;
};

// A stream set (a dict of bytes) held for the path: the streams named in stored get
// backend byte B_STORED, the others backend (PackInput's conversions and errors).
// REQUIRES: the GIL.
pipeline::EncodedStreams encoded_streams(py::handle streams, int64_t backend, py::handle stored);

// A codec object with encode (input path, max_lines) returning (streams, counts,
// original); stored_streams, when it has them, are packed as they are.
std::unique_ptr<pipeline::InputEncoder> input_encoder(py::object codec);
// A codec object with encode_lines and decode.
std::unique_ptr<pipeline::LineCodec> line_codec(py::object codec);
// A codec object with encode_bounded, encode_streaming (given row_group) and
// decode_pieces; stored_streams, when it has them, are packed as they are.
std::unique_ptr<pipeline::TableCodec> table_codec(py::object codec, py::object row_group = py::none());

// Makers of fresh codecs of domain, each made by make_codec of module qz7 when the path
// asks for one (taking the GIL; a maker may be copied and dropped on any thread):
// make_codec(domain, delimiter=delimiter) as a decoder or as a queryable codec, and as
// a line codec, with quote_aware=quote_aware when given.
pipeline::GateDecoderMaker decoder_maker(py::handle domain, py::handle delimiter);
pipeline::TableCodecMaker table_decoder_maker(py::handle domain, py::handle delimiter);
pipeline::LineCodecMaker line_codec_maker(py::handle domain, py::handle delimiter,
                                          std::optional<py::handle> quote_aware = std::nullopt);

// The chunks of an open byte stream iterated line by line (borrowed, never closed).
std::unique_ptr<pipeline::ChunkSource> stream_chunks(py::object stream, uint64_t chunk_lines);

// The split of a chunk into its text lines and whether it ends with a line feed, as
// the codecs' encode_lines takes them.
py::tuple lines_of(std::string_view chunk);

// Raises QZ7Error when output names the same existing file as input.
void refuse_same_file(py::handle input_path, py::handle output_path);

// Runs work (the compression path) with the GIL released: a reconstruction refused
// there prints its line and raises SystemExit(2); anything else passes as it is.
// REQUIRES: the GIL.
template <class Work>
auto run_released(Work&& work) -> std::invoke_result_t<Work> {
  try {
    py::gil_scoped_release nogil;
    return work();
  } catch (const pipeline::ReconstructionMismatch& e) {
    refuse(e.what());
  }
}

}  // namespace qz7::py
