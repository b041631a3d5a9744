// The head slice of an input that the trials of the automatic selection encode, in a
// scratch file of this process's own (scratch_files.h): ".qz7tmp.<pid>.XXXXXX.qz7autosel"
// in the platform's temporary folder, locked for as long as its owner holds it, so that
// a run stopped outright (SIGKILL) leaves one that the next run removes, and no run
// removes one that a live process holds. Where that folder's file system refuses
// locks, the slice is written unlocked as "qz7-XXXXXX.qz7autosel", a name no clean-up
// looks for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"

namespace qz7::select {

// The end of a trial slice's name.
inline constexpr std::string_view TRIAL_SLICE_TAIL = ".qz7autosel";

// A trial slice, locked while the object lives (or unlocked, where the file system
// refuses locks); the object removes it (still locked) when it goes, unless its file
// is kept.
class TrialSlice {
 public:
  explicit TrialSlice(const std::string& dir);
  TrialSlice(const TrialSlice&) = delete;
  TrialSlice& operator=(const TrialSlice&) = delete;
  TempFile& file() { return locked_ ? static_cast<TempFile&>(locked_->file()) : *unlocked_; }
  // Hands the descriptor that holds the lock to the caller, who closes it when the
  // work is done; -1 for an unlocked slice.
  int release_lock() { return locked_ ? locked_->release_lock() : -1; }

 private:
  std::optional<LockedScratch> locked_;
  std::optional<TempFile> unlocked_;
};

// A new trial slice in dir holding bytes, closed. File errors throw SysError, and
// leave nothing.
std::unique_ptr<TrialSlice> write_trial_slice(const std::string& dir, std::string_view bytes);

// Whether name is that of a locked trial slice: ".qz7tmp.<pid>.XXXXXX.qz7autosel",
// XXXXXX six letters or digits. (An unlocked one is not, nor the "tmpXXXXXX.qz7autosel"
// of earlier versions: nothing tells whether its owner lives.) The name filter of the
// clean-up of the slices that no process holds locked (remove_unlocked_scratch).
bool is_trial_slice_name(std::string_view name);

}  // namespace qz7::select
