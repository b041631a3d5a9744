// Building blocks of the developer benchmarks of codec_osm and codec_osm_v2: report
// texts written with the interpreter's own format() so every number reads as the
// report asks, and the command line both share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qz7::osm::py {

namespace py = pybind11;

// format(value, format_spec) as UTF-8.
std::string format(py::handle value, const char* format_spec);
inline std::string format(long long value, const char* format_spec) { return format(py::int_(value), format_spec); }
inline std::string format_float(double value, const char* format_spec) { return format(py::float_(value), format_spec); }

// "first N lines" (N grouped with commas) when max_lines is true, else "full file".
std::string scope_text(py::handle max_lines);

// Seconds of a steady clock, for the timings of a report.
double seconds_now();

// The first report lines: a blank line, the title with the input's base name and the
// scope, the size of the scope, the counts in their repr.
void print_heading(std::string_view title, py::handle input_path, py::handle max_lines, size_t original_size,
                   py::handle counts);

// The baseline lines: size and share against pbf_size, with the codec's label
// ("QZ-7" or "QZ-7 v2"). Printed only when pbf_size is true.
void print_baseline(long long blob_size, py::handle pbf_size, std::string_view label);

// The verdict line's tail and the first-difference lines of a failed round trip.
// window_lines(i, orig window, dec window) prints the codec's own window lines.
template <class WindowLines>
void print_difference(std::string_view original, std::string_view decoded, WindowLines window_lines);

// The developer command line of module: [input [preset [max_lines [pbf_size]]]],
// the numbers read as int(text), max_lines 0 meaning the whole file. Calls the
// module's run and returns 0, or 1 when the round trip was not lossless.
int bench_main(const char* module, py::handle argv);

}  // namespace qz7::osm::py

#include "framework/pybridge/io.h"
#include "framework/support/report_text.h"

namespace qz7::osm::py {

template <class WindowLines>
void print_difference(std::string_view original, std::string_view decoded, WindowLines window_lines) {
  if (auto i = first_difference(original, decoded)) {
    window_lines(*i, bytes_repr(difference_window(original, *i, 40, 40)),
                 bytes_repr(difference_window(decoded, *i, 40, 40)));
  }
  qz7::py::print_out(length_comparison(original.size(), decoded.size()));
}

}  // namespace qz7::osm::py
