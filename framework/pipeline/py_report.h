// Report lines of the pipeline's bindings, printed through sys.stdout.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "framework/pipeline/report.h"
#include "framework/pybridge/text.h"

namespace qz7::py {

namespace py = pybind11;

// format(value, ",") of a Python integer of any size.
std::string grouped(py::handle value);
// True for a str, bytes or os.PathLike object (a path the caller owns the opening of).
bool is_path_like(py::handle obj);
// Prints the refusal line and raises SystemExit(2).
[[noreturn]] void refuse(const char* line);

}  // namespace qz7::py
