// The pieces of the compression path's report lines.
#pragma once

#include <cstdint>
#include <string>

namespace qz7::pipeline {

// A byte count with group commas, right-aligned in 14 characters.
std::string count14(uint64_t n);
// part / whole * 100 with two decimals and "% of original", or "empty input".
std::string percent_of_original(uint64_t part, uint64_t whole);
// The wall clock now, and the seconds since such a time, for the reports.
int64_t now_ns();
double seconds_since(int64_t start_ns);

}  // namespace qz7::pipeline
