// Temporary files and folders made by the interpreter's tempfile module (so they
// land where tempfile.gettempdir() says, TMPDIR and a test's tempfile.tempdir
// included), removed again on every way out.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py {

namespace py = pybind11;

// A file or folder made by tempfile (mkstemp with its handle closed at once, or
// mkdtemp), removed when the object goes away unless released; errors of the removal
// are ignored (a file already gone is no failure). REQUIRES: destroyed with the GIL
// held.
class ScratchPath {
 public:
  // tempfile.mkstemp(suffix=suffix): a new empty file, mode 0600.
  static ScratchPath file(const py::str& suffix);
  // tempfile.mkdtemp(prefix=prefix, dir=dir): a new empty folder, mode 0700, in dir
  // (the temporary folder when dir is None).
  static ScratchPath folder(const py::str& prefix, py::handle dir = py::none());
  ScratchPath(ScratchPath&& other) noexcept;
  ScratchPath& operator=(ScratchPath&&) = delete;
  ScratchPath(const ScratchPath&) = delete;
  ~ScratchPath();

  // The path as tempfile gave it, and as bytes for the file system.
  const py::str& str() const { return str_; }
  const std::string& fs() const { return fs_; }
  // Hands the path over: nothing is removed any more.
  py::str release();

 private:
  ScratchPath(py::str path, bool folder);
  py::str str_;
  std::string fs_;
  bool folder_ = false, owned_ = true;
};

}  // namespace qz7::py
