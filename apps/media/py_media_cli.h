// The media command line: one operation of the module per call, picked by the first
// word, its arguments read by position from the words after it.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace qz7::py::media {

namespace py = pybind11;

// The usage line of the command line.
extern const std::string_view kUsage;

// cli(argv) -> 0 or 2. Switches sys.stdout to UTF-8 (a failure to do so is dropped),
// runs the operation argv[0] names and writes its one result line to sys.stdout; the
// usage, query-kinds and unknown-operation lines go to sys.stderr with status 2, as
// does a verify that finds the container altered (after its result line). Every word
// an operation needs is read and converted before the operation starts, so a missing
// word (IndexError) or a malformed number or index list (ValueError) never touches a
// file. Errors of the operations are not caught.
int cli(py::handle argv);

// main(argv=None): cli(sys.argv[1:] when argv is None, else argv).
int main(py::handle argv);

}  // namespace qz7::py::media
