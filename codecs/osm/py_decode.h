// Looking up the streams of a stream set for a decoder that runs without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/pybridge/buffer.h"

namespace qz7::osm::py {

namespace py = pybind11;

// Holds the bytes-like values looked up in a stream mapping for as long as it lives.
class StreamViews {
 public:
  explicit StreamViews(py::handle streams) : streams_(streams) {}
  // streams[name]: the mapping's own KeyError when absent, TypeError when not bytes-like.
  std::string_view require(const char* name);
  // streams[name], or nullopt when the mapping raises KeyError for it.
  std::optional<std::string_view> find(const char* name);

 private:
  py::handle streams_;
  std::vector<std::unique_ptr<qz7::py::ByteView>> held_;
};

// The final-newline flag of a "meta" stream: its first byte equals 1. IndexError
// "index out of range" when it is empty.
bool meta_flag(std::string_view meta);

// The decode ceiling of a codec object: its max_output attribute.
uint64_t max_output_of(py::handle self);

// CodecOSM.decode: the row-major stream set back to its bytes.
py::bytes decode_row_major(py::handle self, py::handle streams);

}  // namespace qz7::osm::py
