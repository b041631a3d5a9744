#include "stream_dict.h"

namespace qz7::py {

py::dict stream_set_to_dict(const StreamSet& streams) {
  py::dict out;
  for (const auto& [name, bytes] : streams.items) out[py::str(name)] = to_bytes(bytes);
  return out;
}

py::dict stats_to_dict(const Stats& stats) {
  py::dict out;
  for (const auto& [key, value] : stats.items) out[py::str(key)] = py::int_(value);
  return out;
}

StreamSetArg::StreamSetArg(py::handle mapping) {
  if (!PyMapping_Check(mapping.ptr()) || !py::hasattr(mapping, "items")) {
    PyErr_Format(PyExc_TypeError, "a stream set must be a mapping, not '%.200s'", Py_TYPE(mapping.ptr())->tp_name);
    throw py::error_already_set();
  }
  for (py::handle item : mapping.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::handle name = kv[0];
    if (!PyUnicode_Check(name.ptr())) {
      PyErr_Format(PyExc_TypeError, "stream names must be str, not '%.200s'", Py_TYPE(name.ptr())->tp_name);
      throw py::error_already_set();
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!utf8) throw py::error_already_set();
    views_.push_back(std::make_unique<ByteView>(kv[1]));
    items_.emplace_back(std::string(utf8, static_cast<size_t>(len)), views_.back()->view());
  }
}

}  // namespace qz7::py
