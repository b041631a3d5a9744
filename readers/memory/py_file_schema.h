// The in-memory reader's schema of a file, read without its column blocks.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::readers::py {

namespace py = pybind11;

// What QZ7Reader(path).schema gives, with the same checks and errors in the same
// order (NotQueryable, the directory's QZ7Error and varint errors, KeyError('meta'),
// the footer parsers' errors, KeyError('blocks'), the field names' errors), read from
// the file's head, stream directory and small streams: a stored "blocks" stream is
// never read, only its length taken, so a container of any size costs its small
// streams of memory. The GIL is released while the file is read and decoded.
py::dict schema_of_file(py::handle path);

// What of the queryable file at path carries no checksum (readers/common/checks.h):
// {"blocks": column blocks, "unchecked_blocks": those without one, "streams": the
// names of the other streams without one}. NotQueryable for a file that is not
// queryable; the errors of the directory walk and the footer parsers otherwise.
py::dict unchecked_parts_of_file(py::handle path);

}  // namespace qz7::readers::py
