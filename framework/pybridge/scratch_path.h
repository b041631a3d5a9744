// Temporary files and folders of a run in the interpreter's temporary folder
// (tempfile.gettempdir(), so TMPDIR and a test's tempfile.tempdir apply), made as run
// temporaries (support/run_scratch.h): named and locked as the run's own, removed with
// everything in them on every way out, and, should the run be killed outright, removed
// by the next run (never while the run lives).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "framework/support/run_scratch.h"

namespace qz7::py {

namespace py = pybind11;

// A file or folder of this run, removed (a folder with everything in it) when the
// object goes away; errors of the removal are ignored (a file already gone is no
// failure). REQUIRES: destroyed with the GIL held.
class ScratchPath {
 public:
  // A new empty file "tmpXXXXXX<suffix>" (mode 0600, closed), alone in a run folder of
  // its own in the temporary folder: a file that may be replaced under its name (a
  // writer that renames its output over it) and stays the run's.
  static ScratchPath file(const py::str& suffix);
  // A new empty run folder (mode 0700) in dir (the temporary folder when dir is None).
  static ScratchPath folder(py::handle dir = py::none());
  ScratchPath(ScratchPath&& other) noexcept = default;
  ScratchPath& operator=(ScratchPath&&) = delete;
  ScratchPath(const ScratchPath&) = delete;
  ~ScratchPath() = default;

  // The path, and as bytes for the file system.
  const py::str& str() const { return str_; }
  const std::string& fs() const { return fs_; }
  // Hands a file over to the caller (RunTempFile::hand_over): it moves into the
  // temporary folder itself, as tempfile.mkstemp would have made it, and nothing
  // removes it any more; its new path. REQUIRES: made by file().
  py::str release();

 private:
  ScratchPath(std::unique_ptr<RunFolder> folder, std::unique_ptr<RunTempFile> file);
  // Declared first, so removed last (after the path objects).
  std::unique_ptr<RunFolder> folder_;
  std::unique_ptr<RunTempFile> file_;
  py::str str_;
  std::string fs_;
};

// Removes from the temporary folder what runs killed outright left there
// (support/run_scratch.h remove_dead_run_scratch), never what a live run holds, the
// interpreter free meanwhile. Nothing when there is no temporary folder: the work that
// needs one says so.
void remove_runs_left();

}  // namespace qz7::py
