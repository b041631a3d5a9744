// Module qz7_doctor on Python objects: the walk, the sample measurement, the scan with
// its console table, the HTML report and the command line.
//
// The scan looks up _candidates, measure and _write_html on this module, and measure
// looks up auto_select, compress and RAW_ID on module qz7, when they are called, so a
// replaced function is the one used. The walk, the sample read and the sample write run
// without the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

namespace doctor {

// _candidates: the paths to sample under root, in walk order, as str (SKIP_EXT of this
// module is read at each call).
py::list candidates(py::handle root, py::handle max_files);

// _sample: (sample bytes, file size). sample_bytes is an integer (a negative one or
// None reads the whole file); OSError when the file cannot be sized or read.
py::tuple sample(py::handle path, py::handle sample_bytes);

// measure: the measurement record of one file, or an error record when the gate
// refuses the sample, compression fails, or the file cannot be sized or read.
py::dict measure(py::handle path, py::handle sample_mb);

// scan: measures every candidate, prints the table and the totals, writes the report
// when one is named; returns the rows.
py::list scan(py::handle root, py::handle sample_mb, py::handle max_files, py::handle rate_storage,
              py::handle report);

// _write_html: the savings report page.
void write_html(py::handle path, py::handle root, py::handle rows, py::handle total, py::handle est_after,
                py::handle yearly, py::handle rate, py::handle sample_mb);

// main(argv=None): the command line "scan PATH [...]"; None after a completed scan, 1
// after an error that ended it (its message on standard error).
py::object main(py::handle argv);

}  // namespace doctor
}  // namespace qz7::py
