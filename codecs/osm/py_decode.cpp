/*
 * Gathers the named streams of a Python object into the row-major decoder's input and returns the
 * decoded text as bytes. Streams, vocabularies and the output limit are all fetched before the
 * interpreter lock is released.
 */
#include "py_decode.h"

#include "framework/pybridge/stream_dict.h"
#include "framework/support/errors.h"
#include "row_decoder.h"
#include "vocab_reader.h"

namespace qz7::osm::py {

bool meta_flag(std::string_view meta) {
  if (meta.empty()) throw IndexError("index out of range");
  // Later bytes are ignored, and a first byte of 2 gives false.
  return meta[0] == 1;
}

uint64_t max_output_of(py::handle self) { return self.attr("max_output").cast<uint64_t>(); }

py::bytes decode_row_major(py::handle self, py::handle streams) {
  qz7::py::StreamLookup views(streams);
  RowMajorInput in;
  in.trailing_nl = meta_flag(views.require("meta"));
  in.opcodes = views.require("opcodes");
  in.tag_keys = read_vocab(views.require("tag_keys"));
  in.roles = read_vocab(views.require("roles"));
  in.nodes = views.require("nodes");
  in.ways = views.require("ways");
  in.relations = views.require("relations");
  in.verbatim = views.require("verbatim");
  const uint64_t limit = max_output_of(self);
  std::string out;
  {
    // The scope ends before py::bytes is built, which needs the lock again.
    py::gil_scoped_release nogil;
    out = qz7::osm::decode_row_major(in, limit);
  }
  return py::bytes(out);
}

}  // namespace qz7::osm::py
