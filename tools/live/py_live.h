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
// last seal, and the rest at the end of the input or on a stop signal (SIGINT, SIGTERM,
// SIGHUP); prints a progress line per seal and a summary unless quiet. Returns the
// table.
//
// Every line read is stored once. Each batch goes, as its bytes arrive, to a file in
// the table folder that the table takes once the batch is complete (and removes once
// the segment is recorded), locked as this run's while the run lives; a run killed
// meanwhile leaves it there, unlocked, and the table's next writer stores it. Batches
// an earlier run left are stored first. From the moment the table is open, a stop
// signal is only noted: while reading it ends the reading as the end of the input
// does, and nothing else (a seal, the final seal, the summary) is cut short by it. A
// failed run keeps the lines it read and did not store in a batch file of the table
// folder, says on standard error how many they are and where, and raises its error.
py::object run(py::object table_dir, py::object batch_lines, py::object batch_secs, py::object row_group,
               py::object quiet);

// main(argv=None): qz7_live TABLE_DIR [--batch-lines N] [--batch-secs S] [--row-group N];
// an error of the run ends it with one "error: " line on standard error and status 1.
py::object main(py::handle argv);

}  // namespace qz7::live::py
