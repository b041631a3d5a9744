// Scratch files of the tools, made by the interpreter's tempfile module (so its folder
// settings apply), and the names the tools report errors under.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py {

namespace py = pybind11;

namespace tools {

// A file made by tempfile.mkstemp(suffix) in its default folder (exclusive, mode
// 0600), its descriptor closed at once; only the name is kept. The file is removed
// when the object goes away, whatever the way out; a failed removal (the file is
// already gone) is ignored. REQUIRES: made and destroyed with the GIL held.
class ScratchFile {
 public:
  explicit ScratchFile(const char* suffix = "");
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // The name as tempfile gave it, and as bytes for the file system.
  const py::str& name() const { return name_; }
  const std::string& fs() const { return fs_; }

 private:
  py::str name_;
  std::string fs_;
};

// The class name of the OSError subclass the interpreter gives errno err
// ("FileNotFoundError", "PermissionError", ... "OSError").
std::string os_error_name(int err);

// type(e).__name__ of the exception e holds.
std::string error_kind(const py::error_already_set& e);

}  // namespace tools
}  // namespace qz7::py
