/*
 * Formats and prints the benchmark report and runs its command line. Numbers go through the
 * interpreter's own formatting and, for the baseline ratio, its arithmetic; a failed C API call is
 * rethrown as the pending Python error. bench_main turns text arguments into the values run
 * expects and calls run by module name, and run in turn prints through the helpers here.
 */
#include "py_report.h"

#include <chrono>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"

namespace qz7::osm::py {

std::string format(py::handle value, const char* format_spec) {
  py::str s = py::reinterpret_steal<py::str>(PyObject_Format(value.ptr(), py::str(format_spec).ptr()));
  if (!s) throw py::error_already_set();
  return s.cast<std::string>();
}

std::string scope_text(py::handle max_lines) {
  // None and 0 both read as full file; 1000000 reads as first 1,000,000 lines. A negative result
  // means the object's truth test raised.
  const int set = PyObject_IsTrue(max_lines.ptr());
  if (set < 0) throw py::error_already_set();
  return set ? "first " + format(max_lines, ",") + " lines" : "full file";
}

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void print_heading(std::string_view title, py::handle input_path, py::handle max_lines, size_t original_size,
                   py::handle counts) {
  using qz7::py::print_out;
  print_out("\n=== " + std::string(title) + ": " + qz7::py::basename_text(input_path) + " (" + scope_text(max_lines) + ") ===");
  print_out("Original (scope):    " + format(static_cast<long long>(original_size), ">14,") + " bytes");
  print_out("Counts: " + py::repr(counts).cast<std::string>());
}

void print_baseline(long long blob_size, py::handle pbf_size, std::string_view label) {
  const int set = PyObject_IsTrue(pbf_size.ptr());
  if (set < 0) throw py::error_already_set();
  if (!set) return;
  py::int_ blob(blob_size);
  py::object mb = py::float_(1048576.0);
  py::object pbf_mb = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(pbf_size.ptr(), mb.ptr()));
  if (!pbf_mb) throw py::error_already_set();
  qz7::py::print_out("PBF baseline:        " + format(pbf_size, ">14,") + " bytes  (" + format(pbf_mb, ".2f") + " MB)");
  // The larger size is divided by the smaller, so positive sizes give no negative percentage: 80
  // against a baseline of 100 gives 1.25 and 25.0%, 120 against 100 gives 1.2 and 20.0%.
  const int smaller = PyObject_RichCompareBool(blob.ptr(), pbf_size.ptr(), Py_LT);
  if (smaller < 0) throw py::error_already_set();
  py::handle num = smaller ? pbf_size : py::handle(blob);
  py::handle den = smaller ? py::handle(blob) : pbf_size;
  py::object ratio = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(num.ptr(), den.ptr()));
  if (!ratio) throw py::error_already_set();
  const double percent = (ratio.cast<double>() - 1) * 100;
  const std::string verdict = smaller ? "  " + std::string(label) + " beats PBF by " : "  PBF beats " + std::string(label) + " by ";
  qz7::py::print_out(verdict + format_float(percent, ".1f") + "%");
}

int bench_main(const char* module, py::handle argv) {
  py::list args = qz7::py::cli_args(argv);
  const size_t n = args.size();
  qz7::py::StreamInputs streams;  // a pipe is read once, into a copy the measurement reads
  py::object input = streams.once(n > 0 ? py::object(args[0]) : py::str("data_sets/luxembourg.osm"));
  py::object preset = n > 1 ? qz7::py::whole_number_arg(args[1], "the xz preset") : py::int_(9);
  py::object max_lines = n > 2 ? qz7::py::whole_number_arg(args[2], "the line limit") : py::none();
  // run hands the limit on as a slice bound, where 0 would select no lines, so 0 is replaced with
  // None here.
  if (!max_lines.is_none() && max_lines.equal(py::int_(0))) max_lines = py::none();
  py::object pbf = n > 3 ? qz7::py::whole_number_arg(args[3], "the PBF size") : py::none();
  py::tuple result = py::module_::import(module).attr("run")(input, preset, max_lines, pbf);
  // Exit code 0 means success, so the lossless flag is inverted.
  return py::bool_(result[0]) ? 0 : 1;
}

}  // namespace qz7::osm::py
