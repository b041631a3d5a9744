#include "codecs/qjson/py_query.h"

#include <string>
#include <string_view>

#include "codecs/qcolumnar/py_query.h"
#include "codecs/qjson/layout.h"
#include "codecs/qjson/splitter.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/support/errors.h"

namespace qz7::qjson::py {
namespace {

// streams[name], or None when the mapping raises KeyError for it.
py::object optional_item(py::handle streams, const char* name) {
  PyObject* v = PyObject_GetItem(streams.ptr(), py::str(name).ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace

py::tuple query_method(py::handle self, py::handle streams, py::handle predicates, py::handle projection,
                       py::handle read_block) {
  qz7::py::StreamLookup lookup(streams);
  const Meta meta = parse_meta(lookup.require("meta"));
  const std::string_view index = lookup.require("index");
  // Index errors of this layout come first, in its own words: a column-type table
  // shorter than the grid is an IndexError here.
  parse_index(index, meta.nrg, meta.ncols, meta.coltypes);
  // From here the type table is whole whenever a block can be read; with no row group
  // only the types present can be named.
  py::dict columnar;
  const std::string cmeta = columnar_meta(meta);
  columnar["meta"] = py::bytes(cmeta.data(), cmeta.size());
  columnar["index"] = py::reinterpret_borrow<py::object>(streams)[py::str("index")];
  py::object blocks = optional_item(streams, "blocks");
  if (!blocks.is_none()) columnar["blocks"] = blocks;
  try {
    py::tuple result = qcolumnar::py::query_method(self, columnar, predicates, projection, read_block);
    // Records stored verbatim: the lines of "verbatim" that hold a value.
    if (auto verbatim = lookup.find("verbatim")) {
      if (const uint64_t n = verbatim_records(*verbatim)) result[1]["not_searched"] = py::int_(n);
    }
    return result;
  } catch (const ValueError& e) {
    throw ValueError(own_message(e.what()));
  } catch (const IndexError& e) {
    throw IndexError(own_message(e.what()));
  }
}

}  // namespace qz7::qjson::py
