// The codec's encode, encode_streaming and decode on Python stream sets.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::qcolumnar::py {

namespace py = pybind11;

// QueryableColumnar.encode: (streams, stats, the bytes the streams stand for).
py::tuple encode_method(py::handle self, py::handle input_path, py::handle max_lines, py::handle row_group);

// QueryableColumnar._encode_within: encode(input_path)'s (streams, stats, bytes), or
// (None, None, bytes) once the blocks pass the limit a stored-limit capsule points at
// ("blocks" is the stored stream, packed as it is); blocks are compressed on at most
// `workers` threads.
py::tuple encode_within_method(py::handle self, py::handle input_path, py::handle limit, py::handle workers);

// QueryableColumnar.encode_streaming: (streams, stats, None).
py::tuple encode_streaming_method(py::handle self, py::handle input_path, py::handle row_group);
// QueryableColumnar.encode_bounded: (streams, stats, blocks length), the blocks written
// to blocks_path as they are made ("blocks" then empty in streams).
py::tuple encode_bounded_method(py::handle self, py::handle input_path, py::handle blocks_path,
                                py::handle group_bytes, py::handle side_limit, py::handle workers);
// QueryableColumnar.decode_pieces: decode's output handed to sink a piece at a time.
void decode_pieces_method(py::handle self, py::handle streams, py::handle blocks_path, py::handle offset,
                          py::handle length, py::handle sink);

// QueryableColumnar.decode: the input bytes.
py::bytes decode_method(py::handle self, py::handle streams);

}  // namespace qz7::qcolumnar::py
