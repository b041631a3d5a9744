// Module qz7_live on Python objects: the run over standard input and the command line.
//
// Standard input is read as bytes straight from descriptor 0 (no decoding, no
// buffering that waits for more than the line being completed), with the GIL released
// while waiting. The table is the AppendableTable of module qz7_table, looked up at
// every run, so a replaced class is the one used.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::live::py {

namespace py = pybind11;

// run(table_dir, batch_lines=50000, batch_secs=30.0, row_group=None, quiet=False):
// seals the lines of standard input into the table at table_dir, a batch whenever a
// line arrives with batch_lines lines gathered or batch_secs seconds passed since the
// last seal, and the rest at the end of the input or on Ctrl-C; prints a progress line
// per seal and a summary unless quiet. Returns the table.
//
// Every line is stored once: the batch is dropped as soon as the table has taken it,
// and an interrupt that arrives while the table takes a batch is held back until the
// batch is dropped. Once the input has ended (or Ctrl-C ended the reading), further
// interrupts are noted and dropped: the final seal and the summary always happen. A
// failed seal keeps its batch file, names it on standard error and raises its error.
py::object run(py::object table_dir, py::object batch_lines, py::object batch_secs, py::object row_group,
               py::object quiet);

// main(argv=None): qz7_live TABLE_DIR [--batch-lines N] [--batch-secs S] [--row-group N];
// an error of the run ends it with one "error: " line on standard error and status 1.
py::object main(py::handle argv);

}  // namespace qz7::live::py
