// Report lines of the pipeline, printed through sys.stdout.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "framework/pybridge/text.h"

namespace qz7::py {

namespace py = pybind11;

// A byte count with group commas, right-aligned in 14 characters.
std::string count14(uint64_t n);
// part / whole * 100 with two decimals and "% of original", or "empty input".
std::string percent_of_original(uint64_t part, uint64_t whole);
// format(value, ",") of a Python integer of any size.
std::string grouped(py::handle value);
// True for a str, bytes or os.PathLike object (a path the caller owns the opening of).
bool is_path_like(py::handle obj);
// Prints the refusal line and raises SystemExit(2).
[[noreturn]] void refuse(const char* line);
// Seconds elapsed since a steady start, for the reports.
double seconds_since(int64_t start_ns);
int64_t now_ns();

}  // namespace qz7::py
