/*
 * Ties a run's temporary file or folder to an object's life. Exactly one of folder_ and file_ is
 * set by the two factories, and the constructor takes the path from that one.
 */
#include "framework/pybridge/scratch_path.h"

#include <utility>

#include "framework/pybridge/io.h"

namespace qz7::py {

ScratchPath ScratchPath::file(const py::str& suffix) {
  const std::string tail = fs_path(suffix), dir = temp_dir();
  auto made = std::make_unique<RunTempFile>(dir, tail);
  made->close();
  return ScratchPath(nullptr, std::move(made));
}

ScratchPath ScratchPath::folder(py::handle dir) {
  return ScratchPath(std::make_unique<RunFolder>(dir.is_none() ? temp_dir() : fs_path(dir)), nullptr);
}

ScratchPath::ScratchPath(std::unique_ptr<RunFolder> folder, std::unique_ptr<RunTempFile> file)
    : folder_(std::move(folder)), file_(std::move(file)) {
  fs_ = file_ ? file_->path() : folder_->path();
  str_ = fs_str(fs_);
}

py::str ScratchPath::release() {
  // The hand-over moves the file, so both forms of the path are taken anew.
  fs_ = file_->hand_over();
  str_ = fs_str(fs_);
  return str_;
}

void remove_runs_left() {
  std::string dir;
  try {
    dir = temp_dir();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  // dir is a plain string, so the removal can run without the interpreter.
  py::gil_scoped_release nogil;
  remove_dead_run_scratch(dir);
}

}  // namespace qz7::py
