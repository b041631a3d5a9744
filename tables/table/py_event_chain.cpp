/*
 * Carries event values between Python and the C++ chain and replay code. chain_event takes the
 * current time and builds an event whose link event_chain_link computes from the previous link,
 * op, detail and that time; implied_by_history copies the events' texts out of Python and replays
 * them.
 */
#include "tables/table/py_event_chain.h"

#include <string>

#include "tables/table/event_chain.h"

namespace qz7::py::table {

namespace {

std::string chain_text(py::handle value) {
  py::str s = py::str(value);
  // Surrogates that stand for undecodable bytes become those bytes again instead of failing the
  // encoding.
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
  // The link covers the same time text that the event stores, so it can be computed again from the
  // event.
  event["chain"] = event_chain_link(prev, op, detail, at);
  event["at"] = at;
  return event;
}

std::optional<std::vector<qz7::table::ImpliedSegment>> implied_by_history(py::handle events, std::string* why) {
  std::vector<std::string> texts;  // owns the texts the replay reads
  texts.reserve(2 * py::len(events));
  for (py::handle event : events) {
    for (const char* key : {"op", "detail"}) {
      py::str text(py::reinterpret_borrow<py::object>(event)[key]);
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
      if (!p) throw py::error_already_set();
      texts.emplace_back(p, static_cast<size_t>(n));
    }
  }
  std::vector<qz7::table::HistoryEvent> history;
  // The history holds views into texts, which must not grow or change from here on.
  for (size_t i = 0; i + 1 < texts.size(); i += 2) history.push_back({texts[i], texts[i + 1]});
  return qz7::table::implied_segments(history, why);
}

}  // namespace qz7::py::table
