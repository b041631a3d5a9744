/*
 * Turns byte counts and clock readings into the text and seconds the report prints, holding no
 * state.
 */
#include "framework/pipeline/report.h"

#include <chrono>

#include "framework/support/format.h"

namespace qz7::pipeline {

std::string count14(uint64_t n) { return rjust(group(n), 14); }

std::string percent_of_original(uint64_t part, uint64_t whole) {
  // Returned before a division by zero; otherwise 250 of 1000 gives 25.00% of original.
  if (whole == 0) return "empty input";
  return fixed(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 2) + "% of original";
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double seconds_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e9; }

}  // namespace qz7::pipeline
