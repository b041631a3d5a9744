// Module qz7_tier: the S3 bucket agent that replaces cold objects by verified archives
// stored beside them, with a record-chain ledger object in the bucket. The S3 SDK is
// loaded when the client is made, qz7 when the first object is tiered.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "py_tier.h"

namespace py = pybind11;
namespace qt = qz7::py::tier;

// Publishes the C++ functions declared in py_tier.h under their Python names, fixing here which
// arguments have defaults and which must be named.
QZ7_MODULE(qz7_tier, m) {
  m.doc() = "Transparent S3 cold-tiering to QZ-7.";
  qz7::py::install_error_translators();

  m.attr("LEDGER_KEY") = qt::kLedgerKey;
  // Repeats the suffixes of kAlready in py_objects.cpp, which is the list should_tier reads: a
  // suffix added only here changes no decision, so keep both in step.
  m.attr("_ALREADY") = py::make_tuple(".qz7", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4");

  // iter_objects builds its result by looking up _Listing in the imported qz7_tier module, so it
  // fails without this registration.
  qt::bind_listing(m);
  m.def("iter_objects", &qt::iter_objects, py::arg("s3"), py::arg("bucket"), py::arg("prefix") = "",
        "The entries of the bucket's listing under prefix, one page requested at a time.");
  m.def("_epoch", &qt::epoch, py::arg("dt"), "A listing timestamp (date-time or number) in seconds since the epoch.");
  m.def("should_tier", &qt::should_tier, py::arg("key"), py::arg("includes"),
        "Whether a key may be tiered: not the ledger, no compressed suffix, its base name matching a pattern.");
  m.def("_sha256_file", &qt::sha256_file, py::arg("path"), "The SHA-256 of a file in lower-case hex.");
  // With delete_original set and dry_run off, an existing archive leads to finish_original, which
  // returns a record unless the original is gone.
  m.def("tier_object", &qt::tier_object, py::arg("s3"), py::arg("bucket"), py::arg("key"), py::kw_only(),
        py::arg("delete_original"), py::arg("dry_run"), py::arg("log"),
        "Tiers one object into key + '.qz7'; the record, or None when an archive exists.");
  m.def("_read_ledger", &qt::read_ledger, py::arg("s3"), py::arg("bucket"),
        "The ledger object's lines and its last chain value (([], '') when there is none).");
  m.def("append_ledger", &qt::append_ledger, py::arg("s3"), py::arg("bucket"), py::arg("recs"),
        "Appends records to the ledger object, each chained to the line before it.");
  m.def("_dur", &qt::dur, py::arg("s"), "A duration such as 7d, 12h, 30m, 90s or 3600 in whole seconds.");
  m.def("make_client", &qt::make_client, py::arg("args"), "The S3 client for the options (endpoint, region, keys).");
  // The default is evaluated once, when the module is initialised, so replacing builtins.print
  // later does not redirect the log.
  m.def("run_once", &qt::run_once, py::arg("s3"), py::arg("args"),
        py::arg("log") = py::module_::import("builtins").attr("print"),
        "One pass over the bucket; the records of the objects handled.");
  qz7::py::def_main(m, &qt::tier_main,
                    "The qz7-tier command line: parses argv (sys.argv[1:] when None); one pass or a pass every "
                    "interval.");
}
