/*
 * Takes error names from Python's own classes: calling OSError with an errno yields the matching
 * subclass, so ENOENT gives FileNotFoundError.
 */
#include "py_error_names.h"

#include <cstring>

#include "framework/pybridge/text.h"

namespace qz7::py::tools {

std::string os_error_name(int err) {
  py::object e = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err));
  return py::type::handle_of(e).attr("__name__").cast<std::string>();
}

std::string error_kind(const py::error_already_set& e) {
  return py::type::handle_of(e.value()).attr("__name__").cast<std::string>();
}

}  // namespace qz7::py::tools
