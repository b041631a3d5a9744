// The head slice of an input that the trials of the automatic selection encode, in a
// scratch file of this process's own (scratch_files.h): ".qz7tmp.<pid>.XXXXXX.qz7autosel"
// in the platform's temporary folder, locked for as long as its owner holds it, so that
// a run stopped outright (SIGKILL) leaves one that the next run removes, and no run
// removes one that a live process holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "framework/support/scratch_files.h"

namespace qz7::select {

// The end of a trial slice's name.
inline constexpr std::string_view TRIAL_SLICE_TAIL = ".qz7autosel";

// A new trial slice in dir holding bytes, closed, locked while the object lives; the
// object removes it (still locked) when it goes, unless its file is kept. File errors
// throw SysError, and leave nothing.
std::unique_ptr<LockedScratch> write_trial_slice(const std::string& dir, std::string_view bytes);

// Whether name is that of a trial slice: ".qz7tmp.<pid>.XXXXXX.qz7autosel", XXXXXX six
// letters or digits. (The unlocked "tmpXXXXXX.qz7autosel" of earlier versions is not:
// nothing tells whether its owner lives.)
bool is_trial_slice_name(std::string_view name);

// Removes from dir the trial slices that no process holds locked (their owners are
// gone), and nothing else; how many. A folder that cannot be listed is passed over.
size_t remove_dead_trial_slices(const std::string& dir);

}  // namespace qz7::select
