// The watcher's command line: qz7-tool qz7_watch DIR [--older-than AGE] [--interval N]
// [--include PATTERNS] [--delete-original] [--dry-run] [--once] [--verify-ledger [--deep]].
#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "py_watch.h"

namespace qz7::py::watch {
namespace {

using namespace pybind11::literals;

// The reason parse_age refuses text, with the forms it reads.
std::string not_an_age(py::handle text) {
  return "not an age: " + text_of(py::repr(text)) + " (such as 90, 30m, 12h, 7d, 2w)";
}

// Every option but --interval arrives as plain text or a flag; --older-than stays text here, so
// its default "7d" goes through the same parse_age call as a typed value.
py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")("prog"_a = "qz7_watch");
  parser.attr("add_argument")("dir");
  parser.attr("add_argument")("--older-than", "default"_a = "7d", "help"_a = "age threshold: 30m, 12h, 7d, 2w");
  // Not negative: a negative pause would end the loop after its first pass.
  parser.attr("add_argument")("--interval", "type"_a = int_at_least(0, "must not be negative"), "default"_a = 60);
  parser.attr("add_argument")("--include", "help"_a = "comma-separated glob patterns (default: all)");
  parser.attr("add_argument")("--delete-original", "action"_a = "store_true");
  parser.attr("add_argument")("--dry-run", "action"_a = "store_true");
  parser.attr("add_argument")("--once", "action"_a = "store_true", "help"_a = "single scan, then exit");
  parser.attr("add_argument")("--verify-ledger", "action"_a = "store_true");
  parser.attr("add_argument")("--deep", "action"_a = "store_true",
                              "help"_a = "with --verify-ledger: also decode every archive and compare its SHA-256");
  add_memory_budget_option(parser);
  return parser;
}

}  // namespace

// Turns an age into seconds as a float: the last character picks the scale and the rest is the
// number, so "12h" gives 12 * 3600 = 43200.0. Without a known unit the whole text is the number
// and the scale stays 1, so "90" gives 90.0.
py::float_ parse_age(py::handle s) {
  // Checked before s[-1], which would raise an IndexError of its own without the list of accepted
  // forms.
  if (py::len(s) == 0) throw IndexError(not_an_age(s));
  py::object last = s[py::int_(-1)];
  py::object head = py::reinterpret_borrow<py::object>(s), scale = py::int_(1);
  for (auto [unit, seconds] : {std::pair{"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}})
    if (equals(last, py::str(unit))) {
      head = s[py::slice(py::none(), py::int_(-1), py::none())];
      scale = py::int_(seconds);
    }
  py::object number = float_or_null(head);
  if (!number) throw ValueError(not_an_age(s));
  return py::float_(number * scale);
}

py::object watch_main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  apply_memory_budget(args);
  // Watcher and parse_age are looked up on the Python module at call time, so a replacement set
  // there is the one used.
  py::module_ self = py::module_::import("qz7_watch");
  py::object older;
  try {
    older = self.attr("parse_age")(args.attr("older_than"));
  } catch (py::error_already_set& e) {
    // parse_age raises IndexError for empty text and ValueError for the rest; both become one
    // ValueError that names the option, and anything else passes through.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) throw;
    throw ValueError("argument --older-than: " + text_of(py::str(e.value())));
  }
  // A folder that is not there is a mistyped path: no pass finds anything in it and
  // no ledger can vouch for it.
  require_folder(args.attr("dir"));
  py::object w = self.attr("Watcher")(args.attr("dir"), older, args.attr("include"), args.attr("delete_original"),
                                      args.attr("dry_run"));
  // Takes precedence over --once and the loop: nothing is tiered, and a broken chain, damage or
  // missing entries all exit with 1.
  if (truthy(args.attr("verify_ledger"))) {
    auto [ok, verdict] = ledger_verdict(w, truthy(args.attr("deep")));
    print_line(concat({py::str("ledger: "), verdict}));
    return py::int_(ok ? 0 : 1);
  }
  if (truthy(args.attr("once"))) {
    size_t failed = 0;
    // A file is offered only when its size equals the one an earlier pass stored, and a new
    // Watcher has stored none: the first pass records sizes, the second tiers what held still.
    for (int pass = 0; pass < 2; ++pass) {
      w.attr("scan_once")();
      // Added up after each pass, because scan_once clears the list when it starts.
      failed += py::len(w.attr("_failed"));
    }
    if (failed == 0) return py::int_(0);
    print_err("error: " + std::to_string(failed) + (failed == 1 ? " file" : " files") +
              " could not be tiered: " + text_of(w.attr("root")));
    return py::int_(1);
  }
  // Loops without an end of its own; only an exception, such as a keyboard interrupt, leaves it.
  w.attr("run")(args.attr("interval"));
  return py::int_(0);
}

}  // namespace qz7::py::watch
