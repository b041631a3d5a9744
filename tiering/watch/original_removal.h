// The removal of an original whose archive was verified: the path must still name the
// file whose bytes the archive holds, and no other process may hold it open for
// writing, up to the moment its name is gone.
#pragma once

#include <string>
#include <string_view>

#include "framework/support/file_state.h"
#include "tiering/watch/open_writers.h"

namespace qz7::watch {

enum class Removal {
  removed,  // the original is gone
  staged,   // under its staged name, waiting for a look at the open descriptors
  writing,  // another process has it open for writing: it stays (under its name)
  unknown,  // nothing could tell whether it is open for writing: it stays
  missing,  // nothing is named path any more
  changed,  // path names another file, or the file changed
  stuck,    // staged, and its name was taken meanwhile: it stays under the staged name
};

// The name an original takes in its folder on its way out (".<name>.qz7-removing"):
// from then on no process opens it by its name. Empty when that name would be too
// long for the file system (the caller then removes the original where it is).
std::string staged_path(const std::string& path);
// True for a file name of that form.
bool is_staged_name(std::string_view name);
// The original path of a staged path.
std::string original_of_staged(const std::string& staged);

// Removes the original at path when it is still the file of source (its bytes hashed
// again) and no other process has it open for writing. With a lease on the file, the
// lease is held from after that check until the name is gone: the file moves to its
// staged name, and goes only if no process began to open it for writing meanwhile
// (else it moves back: writing). Without a lease, the file moves to its staged name
// and stays there (staged): the caller looks at the open descriptors, one look for
// every file it staged, after their last moves, and calls finish_staged. Folders are
// synced after each change. SysError for the system's errors.
Removal remove_original(const std::string& path, const FileState& source);

// After a look made once the file was staged: removes it when use is closed, else
// moves it back under its name (writing, unknown; stuck when the name was taken).
Removal finish_staged(const std::string& path, Use use);

// A staged file that a watcher stopped on the way left: moved back under its name when
// that is free (true); left as it is otherwise (false).
bool restore_staged(const std::string& staged);

}  // namespace qz7::watch
