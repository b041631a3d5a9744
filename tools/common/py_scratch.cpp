/*
 * Creates a temporary file through Python and ties its removal to a C++ object's lifetime. Two
 * further helpers read exception class names from the interpreter.
 */
#include "py_scratch.h"

#include <unistd.h>

#include <cstring>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"

namespace qz7::py::tools {

using namespace pybind11::literals;

ScratchFile::ScratchFile(const char* suffix) {
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")("suffix"_a = suffix);
  // Nothing was written through the descriptor, so closing it cannot lose data.
  ::close(made[0].cast<int>());
  name_ = made[1];
  // The file system form is converted once here, so the destructor can unlink without a conversion
  // that might throw.
  fs_ = fs_path(name_);
}

ScratchFile::~ScratchFile() { ::unlink(fs_.c_str()); }

std::string os_error_name(int err) {
  py::object e = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err));
  return py::type::handle_of(e).attr("__name__").cast<std::string>();
}

std::string error_kind(const py::error_already_set& e) {
  return py::type::handle_of(e.value()).attr("__name__").cast<std::string>();
}

}  // namespace qz7::py::tools
