// Staging files from the interpreter's temporary-file facility.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py {

namespace py = pybind11;

// A new, empty file made by tempfile.mkstemp(suffix=suffix): a unique name in the
// interpreter's default temporary folder (TMPDIR and tempfile.tempdir apply), mode
// 0600, its descriptor closed at once. The file is removed when the object goes
// away, whatever the outcome; a failed removal is ignored. The destructor touches no
// Python object, so it runs safely while an exception (SystemExit included) is on its
// way. REQUIRES: the GIL for the constructor.
class StagingFile {
 public:
  explicit StagingFile(const char* suffix);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // The name as mkstemp returned it (a str), to hand to Python callees.
  const py::object& name() const { return name_; }
  // The same name as file-system bytes, for C++ file access.
  const std::string& path() const { return path_; }

 private:
  py::object name_;
  std::string path_;
};

}  // namespace qz7::py
