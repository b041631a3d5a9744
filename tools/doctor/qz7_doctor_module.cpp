// Binding of qz7_doctor: the savings scan.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "tools/doctor/py_doctor.h"

namespace py = pybind11;
namespace qd = qz7::py::doctor;

QZ7_MODULE(qz7_doctor, m) {
  m.doc() = "Savings scan: the real pipeline run on a sample of every file under a folder, the storage saved "
            "projected from the measured ratios.";
  qz7::py::install_error_translators();

  // Entries need the leading dot and lower case, because the walk compares them with a name's
  // lowered last extension: "A.TAR.GZ" is tested as ".gz", and an entry such as ".GZ" would match
  // nothing.
  py::set skip;
  for (const char* ext : {".gz", ".zst", ".xz", ".zip", ".bz2", ".7z", ".qz7", ".png", ".jpg", ".jpeg", ".mp4", ".pdf",
                          ".gif", ".woff", ".woff2"})
    skip.add(py::str(ext));
  m.attr("SKIP_EXT") = skip;

  m.def("_candidates", &qd::candidates, py::arg("root"), py::arg("max_files"),
        "The files to sample under root, in walk order.");
  m.def("_sample", &qd::sample, py::arg("path"), py::arg("sample_bytes"),
        "(sample, size): the head of a file cut at a line boundary, and the file's size.");
  m.def("measure", &qd::measure, py::arg("path"), py::arg("sample_mb") = 8,
        "The measurement record of one file's sample compressed through the gate, or an error record.");
  // The command line's parser holds its own copies of these defaults and passes them explicitly,
  // so a new default has to be set in both places. A sample_mb of 8 becomes 8 * 1024 * 1024 =
  // 8,388,608 bytes in measure.
  m.def("scan", &qd::scan, py::arg("root"), py::arg("sample_mb") = 8, py::arg("max_files") = 200,
        py::arg("rate_storage") = 0.023, py::arg("report") = py::none(),
        "Measures every candidate file under root, prints the table and the projected saving; returns the rows.");
  // scan passes all eight arguments by position, so their order here has to stay in step with that
  // call.
  m.def("_write_html", &qd::write_html, py::arg("path"), py::arg("root"), py::arg("rows"), py::arg("total"),
        py::arg("est_after"), py::arg("yearly"), py::arg("rate"), py::arg("sample_mb"),
        "Writes the self-contained HTML savings report.");
  qz7::py::def_main(m, &qd::main,
                    "The command line: qz7-tool qz7_doctor scan DIR [--sample-mb N] [--max-files N] [--rate-storage "
                    "R] [--report FILE].");
}
