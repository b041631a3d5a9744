#include <time.h>

#include "py_migrate.h"

namespace qz7::py::migrate {

py::str concat(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) items.append(p);
  return py::str("").attr("join")(items);
}

py::str text(const std::string& utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str error_record_text(const py::error_already_set& e) {
  py::handle kind(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
  return concat({py::str(kind.attr("__name__")), py::str(": "), py::str(e.value())});
}

void say(py::handle line, bool flush) {
  py::object out = py::module_::import("sys").attr("stdout");
  if (out.is_none()) return;
  py::str full = concat({line, py::str("\n")});
  try {
    out.attr("write")(full);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    // A text stream encodes the whole text before writing any of it, so nothing of
    // the failed line went out.
    py::object enc = py::getattr(out, "encoding", py::none());
    if (enc.is_none()) enc = py::str("utf-8");
    out.attr("write")(full.attr("encode")(enc, "backslashreplace").attr("decode")(enc));
  }
  if (flush) out.attr("flush")();
}

double now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace qz7::py::migrate
