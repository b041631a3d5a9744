// The attestation's command line: qz7-tool qz7_attest DIR [--deep] [--report R]
// [--timestamp].
#include <string>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "tools/attest/py_attest.h"
#include "tools/common/py_error_names.h"

namespace qz7::py::attest {

using namespace pybind11::literals;

namespace {

// Only table_dir is required. The report option defaults to None and the two flags to False, and
// main relies on these defaults.
py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")("prog"_a = "qz7_attest");
  parser.attr("add_argument")("table_dir");
  parser.attr("add_argument")("--deep", "action"_a = "store_true");
  parser.attr("add_argument")("--report");
  parser.attr("add_argument")("--timestamp", "action"_a = "store_true",
                              "help"_a = "get an RFC 3161 token for the root hash from a public TSA");
  return parser;
}

// The console word of a layer's outcome, filled to the width of "NOT CHECKED".
const char* console_status(py::handle outcome) {
  // None is tested first because it is also falsy and would otherwise print as FAILED.
  if (outcome.is_none()) return "NOT CHECKED";
  return truthy(outcome) ? "VERIFIED   " : "FAILED     ";
}

// An error that ends the program: the command lines' one error line, status 1.
int failed(const py::error_already_set& e) {
  print_traceback_when_debugging(e);
  print_err("error: " + failure_text(e));
  return 1;
}

// Asks for the token through the module's own function and prints the outcome. An ordinary failure
// ends here as a printed line, so it never changes the exit status main derives from the verdict.
void request_timestamp(py::module_& self, py::handle root_hash, const std::string& token) {
  try {
    // The pair is (granted, size). A reply that was saved but not granted still takes this path
    // and prints False after "granted:".
    py::tuple got = self.attr("rfc3161_timestamp")(root_hash, token);
    print_out("RFC 3161 token: " + token + " (" + text_of(got[1]) + " B, digest embedded + granted: " +
              text_of(got[0]) + ")");
    print_out("verify: openssl ts -verify -digest " + text_of(root_hash) + " -in " + token +
              " -CAfile <TSA chain>");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    print_out("timestamp FAILED (" + tools::error_kind(e) + ": " + text_of(e.value()) +
              ") -- attestation itself unaffected");
  }
}

}  // namespace

int main(py::handle argv) {
  // Parsing stays outside the try blocks: argparse raises SystemExit for bad arguments and for
  // --help, and that has to leave main unchanged.
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  py::module_ self = py::module_::import("qz7_attest");
  const ReportsAside reports({args.attr("report")});  // an HTML report written to a pipe goes there alone
  py::object r;
  try {
    // The report is never one of the table's files it attests.
    if (truthy(args.attr("report"))) refuse_output_within(args.attr("table_dir"), args.attr("report"));
    r = self.attr("attest")(args.attr("table_dir"), "deep"_a = args.attr("deep"));
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of becoming an error line with status 1.
    if (!e.matches(PyExc_Exception)) throw;
    return failed(e);
  }
  // Each check is read as name, outcome and detail, at indexes 0, 1 and 2.
  for (py::handle check : r["checks"])
    print_out(std::string(console_status(check[py::int_(1)])) + " " + text_of(check[py::int_(0)]) + ": " +
              text_of(check[py::int_(2)]));
  const bool verdict = truthy(r["verdict"]);
  print_out("\nroot hash: " + text_of(r["root_hash"]) + "\nverdict: " +
            (verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED"));

  py::object report = args.attr("report");
  // An empty --report value counts as no report.
  const bool has_report = !report.is_none() && truthy(report);
  if (has_report) {
    try {
      self.attr("render")(r, report);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // A failed report returns 1 even when the verdict is true, and no time-stamp is requested.
      return failed(e);
    }
    print_out("report: " + text_of(report));
  }
  // The token is named after the report: out.html gives out.html.tsr. Without a report it goes to
  // attestation.tsr in the current folder.
  if (truthy(args.attr("timestamp")))
    request_timestamp(self, r["root_hash"], has_report ? text_of(report) + ".tsr" : std::string("attestation.tsr"));
  return verdict ? 0 : 1;
}

}  // namespace qz7::py::attest
