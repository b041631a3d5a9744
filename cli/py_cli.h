// The qz7 command line.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// main(argv=None): parses argv (sys.argv[1:] when None) and runs one subcommand.
// Returns the status of fetch and of the engine pass-through subcommands, None for
// the others. Failures end the process by raising SystemExit with the status the
// command line gives them (2 usage, invalid input, refusal; 4 container error while
// compressing; 1 a missing component); any other error that escapes a subcommand
// ends it in one "error: " line (run_command_line) with the status the subcommand
// gives a damaged or unreadable input.
py::object cli_main(py::handle argv);

// For the start scripts of the qz7 command line only (module qz7's _tune_allocator),
// never main() or any other module function: the process maps blocks of 128 KiB and
// more on their own (map_large_blocks_on_their_own in framework/support/memory.h).
void tune_allocator_for_program();

// The argument parser main uses (built afresh on every call).
py::object build_parser();

}  // namespace qz7::py
