// The names the tools report errors under.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py {

namespace py = pybind11;

namespace tools {

// The class name of the OSError subclass the interpreter gives errno err
// ("FileNotFoundError", "PermissionError", ... "OSError").
std::string os_error_name(int err);

// type(e).__name__ of the exception e holds.
std::string error_kind(const py::error_already_set& e);

}  // namespace tools
}  // namespace qz7::py
