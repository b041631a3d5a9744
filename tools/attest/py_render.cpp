// The attestation report: one self-contained HTML page, built whole before it is
// written.
#include <string>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "tools/attest/py_attest.h"
#include "tools/common/report_page.h"

namespace qz7::py::attest {

namespace {

// Converts to text first and escapes second, so numbers and paths can be passed alike.
std::string escaped(py::handle value) { return qz7::tools::html_escape(text_of(value)); }

// Both pointers refer to string literals, so a Status can be copied freely and never needs
// freeing.
struct Status {
  const char* word;
  const char* colour;
};

// A layer's outcome: true verified, false failed, None (absent) not checked.
Status status_of(py::handle outcome) {
  // None has to be caught before the truth test, which would show an unchecked layer as FAILED.
  if (outcome.is_none()) return {"NOT CHECKED", "#9a6700"};
  return truthy(outcome) ? Status{"VERIFIED", "#2da44e"} : Status{"FAILED", "#cf222e"};
}

}  // namespace

// Builds the table rows first, then the page around them, and writes only at the end. A missing
// key or a failed conversion therefore throws before the target path is touched.
void render(py::handle r, py::handle path) {
  std::string rows;
  for (py::handle check : r["checks"]) {
    const Status s = status_of(check[py::int_(1)]);
    // The colour and word go in unescaped because they are literals from status_of, while the
    // check's name and detail come from the result and are escaped.
    rows += "<tr><td>" + escaped(check[py::int_(0)]) + "</td><td style='color:" + s.colour + "'>" + s.word +
            "</td><td>" + escaped(check[py::int_(2)]) + "</td></tr>";
  }
  const bool verdict = truthy(r["verdict"]);
  // Python's format with "," groups the digits by thousands, so 1234567 rows appear as 1,234,567.
  const std::string grouped_rows = text_of(py::module_::import("builtins").attr("format")(r["rows"], ","));

  std::string page;
  page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QZ-7 attestation</title>\n";
  page += "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n";
  page += "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem "
          ".6rem;text-align:left}\n";
  // The std::string wrapper is needed because two C strings cannot be joined with +. The verdict
  // picks the same green or red as the layer rows.
  page += std::string(".v{font-size:1.3rem;font-weight:700;color:") + (verdict ? "#2da44e" : "#cf222e") + "}\n";
  page += "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n";
  page += "<h1>QZ-7 archive attestation</h1>\n";
  page += std::string("<p class=\"v\">") + (verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED") + "</p>\n";
  page += "<p><b>" + escaped(r["dir"]) + "</b> \u2014 " + escaped(r["segments"]) + " segment(s), " +
          qz7::tools::html_escape(grouped_rows) + " rows,\n";
  page += escaped(r["events"]) + " history event(s), generated " + escaped(r["at"]) + " (UTC).</p>\n";
  page += "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>" + rows + "</table>\n";
  page += "<p>Root hash (segment hashes + chain head): <code>" + escaped(r["root_hash"]) + "</code><br>\n";
  page += "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party\n";
  page += "non-repudiation; this report is reproducible evidence, not a signature.</p>\n";
  page += "</body></html>";
  qz7::tools::write_page(fs_path(path), page);
}

}  // namespace qz7::py::attest
