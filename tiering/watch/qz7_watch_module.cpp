// Module qz7_watch: the directory watcher that tiers cold files of a tree into verified
// archives beside them, with an event-chain ledger.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "py_watch.h"

namespace py = pybind11;
namespace qw = qz7::py::watch;

// Runs once, when Python first imports the module, and joins the plain C++ functions of the
// watcher to Python names. It first settles which qz7 will be loaded, then publishes the
// constants, the candidates type, the Watcher class and the module functions. Apart from the
// constructor and the ledger-read counter, the methods are free functions that receive the Python
// object itself, so they share state through its attributes.
QZ7_MODULE(qz7_watch, m) {
  m.doc() = "Directory watcher: tiers files that are old enough and no longer growing into verified archives.";
  qz7::py::install_error_translators();

  // HERE goes first on the module search path, so the qz7 installed beside this module
  // is the one the tiering step uses; qz7 must load for this module to load.
  py::module_ os_path = py::module_::import("os.path");
  // abspath comes before dirname because the dirname of a bare relative file name is an empty
  // string; made absolute in /opt/x, the same name gives /opt/x.
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  // The entry stays on the path for the life of the process, so later imports of other modules
  // search this folder first too.
  py::module_::import("sys").attr("path").attr("insert")(0, here);
  // This must follow the insert. A qz7 already imported is returned as it stands, whatever the
  // path now says.
  py::module_::import("qz7");

  m.attr("LEDGER") = ".qz7_watch_ledger.jsonl";
  py::set skip;
  // With .qz7 in the set, a file that already carries that suffix is not tiered a second time.
  for (const char* s : {".qz7", ".gz", ".zst", ".xz", ".zip", ".bz2", ".7z", ".png", ".jpg", ".jpeg", ".mp4", ".pdf"})
    skip.add(py::str(s));
  m.attr("SKIP_EXT") = skip;

  qw::bind_candidates(m);
  // dynamic_attr gives each instance its own dictionary, so assigning to tier or _log on one
  // object shadows the bound method; without it the assignment would raise AttributeError.
  py::class_<qw::Watcher>(m, "Watcher", py::dynamic_attr(), "A watched directory tree and its memory between passes.")
      .def(py::init([](py::handle root, py::handle older_than, py::handle include, py::handle delete_original,
                       py::handle dry_run) {
             // Held by unique_ptr so that an exception from init_watcher frees the half-built
             // watcher; on success the Python object takes ownership.
             auto w = std::make_unique<qw::Watcher>();
             qw::init_watcher(*w, root, older_than, include, delete_original, dry_run);
             return w;
           }),
           py::arg("root"), py::arg("older_than"), py::arg("include") = py::none(),
           py::arg("delete_original") = false, py::arg("dry_run") = false)
      .def_readwrite("root", &qw::Watcher::root)
      .def_readwrite("older", &qw::Watcher::older)
      .def_readwrite("include", &qw::Watcher::include)
      .def_readwrite("delete", &qw::Watcher::delete_original)
      .def_readwrite("dry", &qw::Watcher::dry)
      .def_readwrite("sizes", &qw::Watcher::sizes)
      .def_readwrite("lpath", &qw::Watcher::lpath)
      .def_readonly("_refused", &qw::Watcher::refused)
      .def_readonly("_in_use", &qw::Watcher::in_use)
      .def_readonly("_failed", &qw::Watcher::failed)
      .def_property_readonly(
          "_ledger_reads", [](const qw::Watcher& w) { return w.ledger.reads; },
          "How many times this watcher read the ledger's bytes (whole or what was added).")
      .def("_log", &qw::log_entry, py::arg("op"), py::arg("detail"), "Appends one entry to the ledger.")
      .def("verify_ledger", &qw::verify_ledger, py::arg("deep") = false,
           "True when the ledger's chain is intact (or there is no ledger) and accounts for the archives in the "
           "tree at their recorded sizes; with deep, every archive must also decode to its recorded SHA-256.")
      .def("candidates", &qw::candidates, "The files ready to be tiered in this pass, found lazily.")
      .def("tier", &qw::tier, py::arg("p"), "Tiers one file; the tier record, or None (dry run, gate refusal).")
      .def("scan_once", &qw::scan_once, "One pass: the tier records of the files tiered.")
      .def("run", &qw::run, py::arg("interval"), "Passes every interval seconds, without end.");

  m.def("parse_age", &qw::parse_age, py::arg("s"), "An age such as 30m, 12h, 7d, 2w or 90 in seconds.");
  qz7::py::def_main(m, &qw::watch_main,
                    "The qz7_watch command line: parses argv (sys.argv[1:] when None); returns the exit status.");
}
