// Binding of qz7_attest: the attestation of an appendable table.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/module.h"
#include "tools/attest/py_attest.h"

namespace py = pybind11;
namespace qa = qz7::py::attest;

QZ7_MODULE(qz7_attest, m) {
  m.doc() = "Table attestation: segment contents, history chain and (with deep) every segment's bytes, "
            "condensed into one root hash, with an HTML report and an RFC 3161 time-stamp.";
  qz7::py::install_error_translators();

  // The table and core modules lying beside this one are the ones the attestation loads.
  qz7::py::put_module_folder_first(m);

  // The time-stamping authority that rfc3161_timestamp asks when given none; read at
  // each call.
  m.attr("TSA_URL") = "https://freetsa.org/tsr";

  m.def("attest", &qa::attest, py::arg("table_dir"), py::arg("deep") = false,
        "The attestation result of an appendable table: three layers and one root hash.");
  m.def("_build_tsq", &qa::build_tsq, py::arg("digest32"),
        "The DER RFC 3161 time-stamp request (59 bytes) for a 32-byte SHA-256 digest.");
  m.def("rfc3161_timestamp", &qa::rfc3161_timestamp, py::arg("root_hash_hex"), py::arg("out_path"),
        py::arg("tsa") = py::none(),
        "(granted, size): asks a time-stamping authority for a token on a hex digest and saves its reply.");
  m.def("render", &qa::render, py::arg("r"), py::arg("path"), "Writes the one-page HTML attestation report.");
  qz7::py::def_main(m, &qa::main,
                    "The command line: qz7-tool qz7_attest DIR [--deep] [--report R] [--timestamp]; returns the exit "
                    "status.");
}
