// The savings report: one self-contained HTML page, built whole before it is written.
#include <algorithm>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/support/format.h"
#include "tools/common/report_page.h"
#include "tools/doctor/py_doctor.h"

namespace qz7::py::doctor {

namespace {

// str(value), HTML-escaped.
std::string escaped(py::handle value) { return qz7::tools::html_escape(text_of(value)); }

// Both branches must fill the five columns of the table header in write_html. An error record from
// measure holds only file, size and error, so codec, ratio, raw_fallback and sample are read only
// in the other branch; reading them from an error row would raise KeyError.
std::string report_row(py::handle row, py::handle root) {
  py::object rel = py::module_::import("os.path").attr("relpath")(row["file"], root);
  const long long size = row["size"].cast<long long>();
  std::string tr = "<tr><td>" + escaped(rel) + "</td><td>" + group(size) + "</td>";
  // A measured row has no error key; get then gives None, where indexing would raise.
  py::object error = row.attr("get")("error");
  if (truthy(error)) {
    tr += "<td>-</td><td>-</td><td>" + escaped(error) + "</td>";
  } else {
    tr += "<td>" + escaped(row["codec"]) + "</td><td>" + fixed(row["ratio"].cast<double>(), 2) + "x</td><td>";
    if (truthy(row["raw_fallback"])) {
      tr += "ties xz \u2014 no structural win";
    } else {
      // The size is taken before the file is read, so a file that grows in between can give a
      // sample longer than its recorded size. With a size of 100 and a sample of 130, the cell
      // says 100.
      tr += "measured on first " + std::to_string(std::min(row["sample"].cast<long long>(), size)) + " bytes";
    }
    tr += "</td>";
  }
  return tr + "</tr>";
}

}  // namespace

void write_html(py::handle path, py::handle root, py::handle rows, py::handle total, py::handle est_after,
                py::handle yearly, py::handle rate, py::handle sample_mb) {
  py::module_ os_path = py::module_::import("os.path");
  // abspath comes first because basename alone gives an empty name for "logs/" and a bare dot for
  // ".".
  const std::string root_name = escaped(os_path.attr("basename")(os_path.attr("abspath")(root)));
  std::string body;
  for (py::handle row : rows) body += report_row(row, root);
  // Decimal gigabytes, as in the totals scan prints: 1,500,000,000 bytes shows as 1.500.
  const auto gb = [](py::handle bytes) { return fixed(bytes.cast<double>() / 1e9, 3); };

  std::string page;
  page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QZ-7 savings scan</title>\n";
  page += "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n";
  page += "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem "
          ".5rem;text-align:left}\n";
  page += ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem "
          "0}</style></head><body>\n";
  page += "<h1>QZ-7 savings scan \u2014 " + root_name + "</h1>\n";
  page += "<p>Every ratio below was <b>measured</b>: the first " + escaped(sample_mb) +
          " MB of each file was compressed\n";
  page += "through QZ-7's verified pipeline (byte-exact gate). File-level totals are\n";
  page += "<b>extrapolated</b> from the measured sample ratio. Files where QZ-7 only ties xz are shown, not "
          "hidden.</p>\n";
  page += "<div class=\"tot\"><b>" + gb(total) + " GB scanned</b> \u2192 projected <b>" + gb(est_after) +
          " GB</b> after QZ-7\n";
  // The yearly figure arrives already computed by scan; the rate is shown only as text, so
  // changing it here would not change the saving.
  page += "\u2192 <b>~$" + fixed_grouped(yearly.cast<double>(), 0) + "/yr</b> storage saved at $" + escaped(rate) +
          "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)</div>\n";
  page += "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>" + body +
          "</table>\n";
  page += "</body></html>";
  qz7::tools::write_page(fs_path(path), page);
}

}  // namespace qz7::py::doctor
