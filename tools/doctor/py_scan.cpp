// The scan: every candidate measured, then the console table, the totals and the
// projected saving, and the report on request.
#include <algorithm>
#include <chrono>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/support/format.h"
#include "tools/doctor/py_doctor.h"

namespace qz7::py::doctor {

namespace {

// The file column: the path relative to root (os.path.relpath, both made absolute),
// cut to its first 50 characters and filled with spaces to 50.
std::string file_cell(py::handle file, py::handle root) {
  py::object rel = py::module_::import("os.path").attr("relpath")(file, root);
  return text_of(rel[py::slice(0, 50, 1)].attr("ljust")(50));
}

std::string table_line(py::handle row, py::handle root) {
  const std::string file = file_cell(row["file"], root);
  const std::string size = rjust(group(row["size"].cast<long long>()), 10);
  py::object error = row.attr("get")("error");
  if (truthy(error)) return file + " " + size + " " + rjust("-", 9) + " " + rjust("-", 12) + "  " + text_of(error);
  const std::string note = truthy(row["raw_fallback"]) ? "ties xz -- no structural win" : "measured";
  return file + " " + size + " " + rjust(text_of(row["codec"]), 9) + " " +
         rjust(fixed(row["ratio"].cast<double>(), 2), 11) + "x  " + note;
}

}  // namespace

py::list scan(py::handle root, py::handle sample_mb, py::handle max_files, py::handle rate_storage,
              py::handle report) {
  py::module_ self = py::module_::import("qz7_doctor");
  py::object files = self.attr("_candidates")(root, max_files);
  // The report is never one of the files it measures.
  if (!report.is_none() && truthy(report))
    for (py::handle path : files) refuse_output_over_input(path, report);
  const auto t0 = std::chrono::steady_clock::now();
  py::object measure_file = self.attr("measure");
  py::list rows;
  for (py::handle path : files) rows.append(measure_file(path, sample_mb));

  // A row without a usable ratio (an error row, a ratio of 0) counts at full size.
  long long total = 0;
  double est_after = 0;
  for (py::handle row : rows) {
    const long long size = row["size"].cast<long long>();
    total += size;
    py::object ratio = row.attr("get")("ratio");
    est_after += truthy(ratio) ? static_cast<double>(size) / ratio.cast<double>() : static_cast<double>(size);
  }
  const double saved = std::max(0.0, static_cast<double>(total) - est_after);
  const double yearly = saved / 1e9 * py::float_(py::reinterpret_borrow<py::object>(rate_storage)).cast<double>() * 12;

  print_out(ljust("file", 50) + " " + rjust("size", 10) + " " + rjust("codec", 9) + " " + rjust("sample ratio", 12) +
            "  note");
  for (py::handle row : rows) print_out(table_line(row, root));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  print_out("\nscanned " + std::to_string(rows.size()) + " file(s), " + fixed(static_cast<double>(total) / 1e9, 3) +
            " GB in " + fixed(seconds, 0) + "s (sample=" + text_of(sample_mb) +
            " MB/file -- ratios measured, totals extrapolated)");
  print_out("projected after QZ-7: " + fixed(est_after / 1e9, 3) + " GB  -> ~$" + fixed_grouped(yearly, 0) +
            "/yr storage at $" + text_of(rate_storage) + "/GB-mo (assumption)");
  if (!report.is_none() && truthy(report)) {
    self.attr("_write_html")(report, root, rows, total, est_after, yearly, rate_storage, sample_mb);
    print_out("report written: " + text_of(report));
  }
  return rows;
}

}  // namespace qz7::py::doctor
