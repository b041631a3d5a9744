// LosslessSSH on Python objects: the catalogue attributes and the codec methods.
//
// templates and template_strs are plain Python lists read at every call, so callers
// may replace or mutate them; every call takes a snapshot of them first and then
// works in C++ with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

struct SshCodec {
  py::object templates;      // list of (template text, TemplatePattern)
  py::object template_strs;  // list of template texts; entry i refills template id i
};

// The catalogue of a template CSV: a list of (text, TemplatePattern) in file order.
py::list load_templates(py::handle csv_path);

// A codec with the catalogue of template_csv, or none when it is None or empty.
SshCodec make_codec(py::handle template_csv);

// (template id, [variables]) of the first template that matches msg and refills to
// it exactly, or (None, None).
py::tuple match_template(const SshCodec& self, py::handle msg);

// Entry tindex of template_strs with its markers filled from vars_, in order.
py::str fill_template(const SshCodec& self, py::handle tindex, py::handle vars_);

// (streams, stats, raw bytes covered) of a file, cut to max_lines lines as a slice.
py::tuple encode(const SshCodec& self, py::handle input_path, py::handle max_lines);

// (streams, stats) of a list of Latin-1 lines and the final-newline flag.
py::tuple encode_lines(const SshCodec& self, py::handle lines, py::handle trailing_nl);

// The bytes a stream set stands for. Replaces template_strs with the set's own
// templates when it holds a "templates" stream.
py::bytes decode(SshCodec& self, py::handle streams);

}  // namespace qz7::py
