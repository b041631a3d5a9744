// Module qz7_bundle: many files in one container (codec id 12), each compressed
// through the verified pipeline into a container of its own and stored byte for byte,
// with a manifest of names, sizes and SHA-256 digests.
#include <pybind11/pybind11.h>

#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "tables/bundle/py_bundle.h"

namespace py = pybind11;
namespace qp = qz7::py;

namespace qz7::py {
void bind_streams_class(py::module_& m);
void bind_entry_path_class(py::module_& m);
}  // namespace qz7::py

QZ7_MODULE(qz7_bundle, m) {
  m.doc() = "QZ-7 file bundles: many files in one verified container, listed, extracted and checked entry by entry.";
  qp::install_error_translators();
  qp::install_container_error_translator();

  // The modules installed beside this one come first.
  py::object ospath = py::module_::import("os").attr("path");
  // The path is made absolute at import, so HERE stays right if the working folder changes later.
  py::object here = ospath.attr("dirname")(ospath.attr("abspath")(m.attr("__file__")));
  m.attr("HERE") = here;
  // Must run before qz7 is imported below: position 0 puts this folder ahead of the other search
  // paths, and the entry stays there afterwards.
  py::module_::import("sys").attr("path").attr("insert")(0, here);
  m.attr("qz7") = py::module_::import("qz7");
  m.attr("BUNDLE_ID") = qz7::container::BUNDLE_ID;

  // open() casts a BundleStreams to a Python object, which fails while the class is unregistered,
  // so this must be done before _open is called.
  qp::bind_streams_class(m);
  qp::bind_entry_path_class(m);

  m.def(
      "create", [](py::handle out_path, py::handle inputs, py::handle quiet) {
        return qp::create(out_path, inputs, quiet);
      },
      py::arg("out_path"), py::arg("inputs"), py::arg("quiet") = false,
      "Writes one bundle of the input files to out_path and returns its manifest.");
  // The manifest is the one payload read at opening; the returned mapping shares ownership of the
  // file object, so later lookups can still read from it.
  m.def("_open", &qp::open, py::arg("path"), "(manifest, streams) of a bundle; streams are read on demand.");
  // Takes the same open_bundle path as _open, so a malformed manifest raises TypeError here too,
  // while an entry that merely lacks a member passes.
  m.def("list_entries", &qp::list_entries, py::arg("path"), "The manifest of a bundle: one mapping per entry.");
  m.def("extract", &qp::extract, py::arg("path"), py::arg("outdir") = ".", py::arg("entry") = py::none(),
        py::arg("quiet") = false,
        "Restores every entry (or those named entry) under outdir, each verified; returns the paths written.");
  m.def("subset", &qp::subset, py::arg("in_path"), py::arg("out_path"), py::arg("sel"), py::arg("quiet") = false,
        "Writes a new bundle of the selected entries (positions or names); returns their names.");
  // The command line prints the tuple's second item after "OK: " and then raises SystemExit with
  // 0.
  m.def("verify", &qp::verify, py::arg("path"),
        "Restores every entry into a scratch folder and checks it; returns (True, \"<N> entries byte-exact\").");
  qz7::py::def_main(m, &qp::main, "The qz7_bundle command line: create, list, extract, verify.");
}
