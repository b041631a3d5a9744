// Components (named, xz-compressed byte streams) and the component file on Python
// objects.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// xz of a bytes-like object, byte-identical to lzma.compress(data, preset=preset):
// preset None means the codec's default (6), a preset outside 0..2^32-1 is the
// interpreter's OverflowError, one liblzma refuses lzma.LZMAError. Runs without the GIL.
py::bytes compress_stream(py::handle data, py::handle preset);

// A named stream with its compressed form. The three attributes hold whatever the
// caller puts there; the sizes are read from them on every access.
struct Component {
  py::object name;
  py::object raw;
  py::object compressed = py::none();

  Component(py::object name_, py::object data) : name(std::move(name_)), raw(std::move(data)) {}

  // len(raw)
  Py_ssize_t raw_size() const;
  // len(compressed), or 0 when compressed is None or empty
  Py_ssize_t comp_size() const;
  // comp_size / raw_size * 100 (a float), or the int 0 when raw is empty
  py::object ratio() const;
  // Compresses raw anew, keeps the result in compressed and returns it. On failure
  // compressed keeps its earlier value.
  py::object compress(py::handle preset);
};

// Writes the component file of a list of components (anything with name,
// comp_size, compressed and raw_size). Every component is checked before anything
// is written (struct.error for a size of 2^32 or more, TypeError for one never
// compressed, UnicodeEncodeError for a name that is not valid text), and the file
// replaces output_path only once complete.
void write_qz7_file(py::handle output_path, py::handle components);

// [(name, data), ...] of a component file. Every record's data is decompressed to
// at most its recorded size; AssertionError "Bad magic: <repr>" and
// "<name>: size mismatch", struct.error for a file ending inside a 4-byte field,
// lzma.LZMAError for bad xz data, UnicodeDecodeError for a name that is not UTF-8.
py::list read_qz7_file(py::handle input_path);

}  // namespace qz7::py
