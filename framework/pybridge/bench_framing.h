// The benchmark framing of framework/support/bench_framing.h on Python stream sets:
// the serialize / deserialize pairs of the codec modules' developer commands.
//
// A codec module binds its own pair, with its name encoding, its choice of streams
// and its decode limits:
//   m.def("serialize", [](py::handle s, py::handle p) {
//           return qz7::py::serialize_streams(s, p, qz7::py::NameEncoding::utf8); },
//         py::arg("streams"), py::arg("preset") = 9);
//   m.def("deserialize", [](py::handle b) {
//           return qz7::py::deserialize_streams(b, qz7::py::NameEncoding::utf8); },
//         py::arg("blob"));
// A codec whose serialize checks its arguments in an order of its own gathers the
// streams itself into a FramingInput.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pybridge/buffer.h"
#include "framework/support/bench_framing.h"

namespace qz7::py {

namespace py = pybind11;

// How stream names become bytes and back; every one is strict.
enum class NameEncoding { ascii, utf8, latin1 };

// The bytes of a stream name: TypeError "stream names must be str, not T" for a
// name that is not str, the interpreter's UnicodeEncodeError for a character the
// encoding cannot hold.
std::string encode_stream_name(py::handle name, NameEncoding encoding);

// The name a framing holds: the interpreter's UnicodeDecodeError for bytes the
// encoding cannot read.
py::str decode_stream_name(std::string_view bytes, NameEncoding encoding);

// The streams of one serialize, gathered in write order. Values are viewed in place
// and held until the framing is made, so compression runs without the GIL.
class FramingInput {
 public:
  // The bytes of a stream's value: the interpreter's TypeError when it is not
  // bytes-like.
  std::string_view view(py::handle value);
  // Adds a stream: name is the key its sizes are reported under, encoded the name's
  // bytes in the framing, data a view this object holds.
  void add(py::handle name, std::string encoded, std::string_view data);
  // (framed bytes, sizes): sizes maps each name given to add, in order, to (raw
  // length, payload length). Compression runs without the GIL; a preset liblzma
  // refuses raises lzma.LZMAError.
  py::tuple frame(uint32_t preset) const;

 private:
  std::vector<std::unique_ptr<ByteView>> held_;
  std::vector<py::object> names_;
  std::vector<std::string> encoded_;
  std::vector<std::string_view> data_;
};

// (framed bytes, sizes) of a stream set. The streams written are those named in
// order (a missing one raises KeyError(name)) or, with order null, every key of
// streams.keys() (taken once at the start). For each stream in turn: the lookup, the
// value as a bytes-like object (TypeError), the preset as lzma.compress reads it
// (xz_preset.h: TypeError, OverflowError, lzma.LZMAError for a preset liblzma
// refuses), the name (encode_stream_name).
py::tuple serialize_streams(py::handle streams, py::handle preset, NameEncoding names,
                            const std::vector<std::string>* order = nullptr);

// The stream set a framing holds, as a dict in framing order (a repeated name keeps
// its first place and takes the later bytes). Errors in framing order: "truncated
// varint" / "varint too long", UnicodeDecodeError for a name the encoding cannot
// read, lzma.LZMAError for a payload that is no complete xz stream, ValueError for
// output beyond the limits. Bytes after the last payload are ignored. Payloads
// decode without the GIL.
py::dict deserialize_streams(std::string_view blob, NameEncoding names, const UnframeLimits& limits = {});

// As above, blob any bytes-like object (TypeError otherwise).
py::dict deserialize_streams(py::handle blob, NameEncoding names, const UnframeLimits& limits = {});

}  // namespace qz7::py
