// serialize / deserialize of the benchmark framing (bench_framing.h) on Python
// objects, with the interpreter's exact errors. A codec module binds them with its
// own choice of streams and name encoding:
//   codec_osm       fixed list of eight names, "ascii"
//   codec_osm_v2    every stream in order, "ascii"
//   codec_json_v2   every stream in order, "utf-8"
//   codec_json_v3   every stream in order, "latin-1"
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qz7::bench_framing::py {

namespace py = pybind11;

// (framed bytes, sizes). Writes the streams named in *names, in that order, or, when
// names is null, every stream of the mapping in its order (keys taken once at the
// start). Per stream, in this order: the mapping lookup (KeyError), the preset as the
// xz compressor reads it (None is the default preset 6; TypeError, OverflowError,
// lzma.LZMAError "Invalid or unsupported options"), the value as a bytes-like object
// (TypeError), the name encoded with name_codec (UnicodeEncodeError). sizes maps each
// written name to (raw length, payload length). Compression runs without the GIL.
py::tuple serialize(py::handle streams, py::handle preset, const std::vector<std::string>* names,
                    const char* name_codec);

// The stream set of a framing: a dict from decoded name to decompressed bytes, in the
// order in which names first occur (a repeated name keeps its first place and takes
// the later payload). Errors: ValueError "truncated varint" / "varint too long",
// UnicodeDecodeError for a name, lzma.LZMAError for a payload that is not a complete
// xz stream, ValueError for a payload beyond the decode ceiling. Bytes after the last
// record are ignored. Decompression runs without the GIL.
py::dict deserialize(py::handle blob, const char* name_codec);

}  // namespace qz7::bench_framing::py
