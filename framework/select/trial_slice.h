// The head slice of an input that the trials of the automatic selection encode, in a
// file of this run's own (RunFile, run_scratch.h): ".qz7tmp.<pid>.XXXXXX.qz7autosel"
// in the platform's temporary folder, locked for as long as its owner holds it, so that
// a run stopped outright (SIGKILL) leaves one that the next run removes, and no run
// removes one that a live process holds. Where that folder's file system refuses
// locks, the slice is written unlocked as "qz7-XXXXXX.qz7autosel", a name no clean-up
// looks for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"

namespace qz7::select {

// A trial slice, locked while the object lives (or unlocked, where the file system
// refuses locks); the object removes it (still locked) when it goes, unless its file
// is kept.
class TrialSlice {
 public:
  explicit TrialSlice(const std::string& dir) : file_(dir, TRIAL_SLICE_TAIL) {}
  TrialSlice(const TrialSlice&) = delete;
  TrialSlice& operator=(const TrialSlice&) = delete;
  TempFile& file() { return file_.file(); }
  // Hands the descriptor that holds the lock to the caller, who closes it when the
  // work is done; -1 for an unlocked slice.
  int release_lock() { return file_.release_lock(); }

 private:
  RunFile file_;
};

// A new trial slice in dir holding bytes, closed. File errors throw SysError, and
// leave nothing.
std::unique_ptr<TrialSlice> write_trial_slice(const std::string& dir, std::string_view bytes);

}  // namespace qz7::select
