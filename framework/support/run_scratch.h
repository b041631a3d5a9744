// The temporaries of a run: what a command keeps in the temporary folder (or beside an
// output) while it works, named and locked as the run's own (scratch_files.h), so that
// a stop removes them as the work unwinds, and what a run killed outright (SIGKILL, a
// crash) left is removed by the next run, never what a live run holds: the lock
// decides, never the process id in the name.
//
// A temporary lives in a scratch folder of its own (RunFolder),
// ".qz7tmp.<pid>.run-XXXXXX", locked by its run from its creation for as long as the
// run holds it and removed with everything in it when its object goes. Inside it, files
// keep the names the work shows ("tmpXXXXXX.csv" in a report, an entry's own name), and
// other writers may create and replace files there (an atomic writer's temporary file,
// a file renamed over another) without the folder losing its owner. A stream's copy and
// the automatic choice's trial slice keep their own names: the file
// ".qz7tmp.<pid>.XXXXXX.qz7spool" (RunFile), the folder ".qz7tmp.<pid>.stream-XXXXXX"
// and the file ".qz7tmp.<pid>.XXXXXX.qz7autosel".
//
// Where the file system refuses locks, a folder is made without one as
// "qz7-<mark>XXXXXX" and a file as "qz7-XXXXXX<tail>": names no clean-up looks for,
// which only their own run removes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"

namespace qz7 {

// The mark of a run's temporary folder.
inline constexpr std::string_view RUN_FOLDER_MARK = "run-";
// The mark of the folder that holds the copy of a named stream (stream_input.h).
inline constexpr std::string_view STREAM_COPY_MARK = "stream-";
// The end of the name of a stream's copy in a file of its own (stream_input.h).
inline constexpr std::string_view SPOOL_TAIL = ".qz7spool";
// The end of the name of the automatic choice's trial slice (select/trial_slice.h).
inline constexpr std::string_view TRIAL_SLICE_TAIL = ".qz7autosel";

// Whether name is that of a run's temporary as above, XXXXXX six letters or digits:
// the folder ".qz7tmp.<pid>.run-XXXXXX" or ".qz7tmp.<pid>.stream-XXXXXX", or the file
// ".qz7tmp.<pid>.XXXXXX.qz7spool" or ".qz7tmp.<pid>.XXXXXX.qz7autosel". Never a name
// made without a lock, nor any other scratch name (a table's, whose files go unlocked
// between its writers' turns).
bool is_run_scratch_name(std::string_view name);

// Removes from dir the run temporaries (is_run_scratch_name) that no live process holds
// locked (remove_if_unlocked: a folder with everything in it); the names removed. A
// folder that cannot be listed is passed over, and so is what cannot be removed.
std::vector<std::string> remove_dead_run_scratch(const std::string& dir);

// A new scratch folder of this run in dir, ".qz7tmp.<pid>.<mark>XXXXXX" (mode 0700),
// locked while the object lives (ScratchFolder); where dir's file system refuses
// locks, "qz7-<mark>XXXXXX" without one. Removed with everything in it, subfolders
// too, when the object goes. SysError when it cannot be made.
class RunFolder {
 public:
  explicit RunFolder(const std::string& dir, std::string_view mark = RUN_FOLDER_MARK);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return locked_ ? locked_->path() : unlocked_; }

 private:
  std::optional<ScratchFolder> locked_;
  std::string unlocked_;  // the folder made without a lock, when there is one
};

// A new file of this run in dir named by tail, ".qz7tmp.<pid>.XXXXXX<tail>" (mode
// 0600, open), locked while the object lives (LockedScratch); where dir's file system
// refuses locks, "qz7-XXXXXX<tail>" without one. Removed when the object goes, unless
// its file is kept or renamed away. SysError when it cannot be made.
class RunFile {
 public:
  RunFile(const std::string& dir, std::string_view tail);
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  TempFile& file() { return locked_ ? static_cast<TempFile&>(locked_->file()) : *unlocked_; }
  const std::string& path() { return file().path(); }
  // Hands the descriptor that holds the lock to the caller, who closes it when the
  // work is done; -1 for a file without a lock.
  int release_lock() { return locked_ ? locked_->release_lock() : -1; }

 private:
  std::optional<LockedScratch> locked_;
  std::optional<TempFile> unlocked_;
};

// A new temporary file of this run: "tmpXXXXXX<suffix>" (mode 0600, open), alone in a
// RunFolder of its own in dir, both removed when the object goes. The file may be
// replaced under its name (a writer that renames its output over it) and stays the
// run's. SysError when it cannot be made.
class RunTempFile {
 public:
  RunTempFile(const std::string& dir, std::string_view suffix);
  RunTempFile(const RunTempFile&) = delete;
  RunTempFile& operator=(const RunTempFile&) = delete;
  TempFile& file() { return file_; }
  const std::string& path() const { return file_.path(); }
  void close() { file_.close(); }
  // Closes the file and moves it out of its folder into dir, as a new file
  // "tmpXXXXXX<suffix>" there (a unique name, as tempfile.mkstemp gives one) that is no
  // longer the run's: the object removes nothing of it any more, and nothing finds it
  // as a run's. Its path. SysError when it cannot be moved (the file stays the run's).
  std::string hand_over();

 private:
  std::string dir_, suffix_;
  RunFolder folder_;
  TempFile file_;  // goes before its folder
};

}  // namespace qz7
