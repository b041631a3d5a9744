#include "py_decode.h"

#include "framework/support/errors.h"
#include "row_decoder.h"
#include "vocab_reader.h"

namespace qz7::osm::py {

std::string_view StreamViews::require(const char* name) {
  py::object value = py::reinterpret_borrow<py::object>(streams_)[py::str(name)];
  held_.push_back(std::make_unique<qz7::py::ByteView>(value));
  return held_.back()->view();
}

std::optional<std::string_view> StreamViews::find(const char* name) {
  py::str key(name);
  PyObject* v = PyObject_GetItem(streams_.ptr(), key.ptr());
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  py::object value = py::reinterpret_steal<py::object>(v);
  held_.push_back(std::make_unique<qz7::py::ByteView>(value));
  return held_.back()->view();
}

bool meta_flag(std::string_view meta) {
  if (meta.empty()) throw IndexError("index out of range");
  return meta[0] == 1;
}

uint64_t max_output_of(py::handle self) { return self.attr("max_output").cast<uint64_t>(); }

py::bytes decode_row_major(py::handle self, py::handle streams) {
  StreamViews views(streams);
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
    py::gil_scoped_release nogil;
    out = qz7::osm::decode_row_major(in, limit);
  }
  return py::bytes(out);
}

}  // namespace qz7::osm::py
