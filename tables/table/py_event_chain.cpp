#include "tables/table/py_event_chain.h"

#include <string>

#include "tables/table/event_chain.h"

namespace qz7::py::table {

namespace {

std::string chain_text(py::handle value) {
  py::str s = py::str(value);
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!b) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

}  // namespace

py::str event_chain_link(py::handle prev, py::handle op, py::handle detail, py::handle at) {
  return py::str(qz7::table::chain_link(chain_text(prev), chain_text(op), chain_text(detail), chain_text(at)));
}

py::dict chain_event(py::handle prev, py::handle op, py::handle detail) {
  py::str at(qz7::table::utc_now());
  py::dict event;
  event["op"] = op;
  event["detail"] = detail;
  event["prev"] = prev;
  event["chain"] = event_chain_link(prev, op, detail, at);
  event["at"] = at;
  return event;
}

}  // namespace qz7::py::table
