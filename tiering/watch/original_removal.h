// The removal of an original whose archive was verified: the path must still name the
// file whose bytes the archive holds, and no other process may hold it open for
// writing, up to the moment its name is gone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/support/file_state.h"
#include "framework/support/sha256.h"
#include "tiering/watch/open_writers.h"

namespace qz7::watch {

enum class Removal {
  removed,  // the original is gone
  staged,   // under its staged name, waiting for a look at the open descriptors
  writing,  // another process has it open for writing: it stays (under its name)
  unknown,  // nothing could tell whether it is open for writing: it stays
  missing,  // nothing is named path any more
  changed,  // path names another file, or the file changed
  stuck,    // a writer came while it was staged, and a new file took its name
            // meanwhile: it stays under the staged name
  gone,     // the file moved to its staged name is no longer there (another watcher
            // finished its removal): its archive is all that holds it now
};

// The ledger's record of a removal ("delete-original"), written once the original is
// under its staged name and found unused, before that name goes: a watcher stopped
// after it leaves the staged file for the next pass to finish.
using RecordRemoval = std::function<void()>;

// The ledger's record that the original (the file st describes) is about to move to
// its staged name ("stage-original"), written right before the move: a staged file
// whose staging the ledger does not record is not the watcher's (a user's file of that
// name), and a pass leaves it as it is.
using RecordStaging = std::function<void(const struct stat& st)>;

// The name an original takes in its folder on its way out (".<name>.qz7-removing"):
// from then on no process opens it by its name. Empty when that name would be too
// long for the file system (the caller then removes the original where it is).
std::string staged_path(const std::string& path);
// True for a file name of that form.
bool is_staged_name(std::string_view name);
// The original path of a staged path.
std::string original_of_staged(const std::string& staged);

// Removes the original at path when it is still the file of source and no other
// process can have it open. With a lease on the file, the whole removal happens under
// it: the bytes are hashed again through the lease's own descriptor (a writer that
// opens the file meanwhile breaks the lease and ends the hashing: writing, the file
// untouched); then the file moves to its staged name, and goes only while no
// descriptor anywhere has it open for writing, opens still on their way included.
// Else it moves back under its name (writing; stuck when a new file took the name).
// Without a lease, the file is hashed again, moves to its staged name and stays there
// (staged): the caller looks at the open descriptors, one look for every file it
// staged, after their last moves, and calls finish_staged with moved, the file as it
// was found under the staged name (it moves back when it is not the file hashed, with
// its size and times: changed). record runs right before the staged name goes; an
// error from it moves the file back and propagates. A file that went from its staged
// name meanwhile is gone: record runs, as its archive is all that holds it. Folders
// are synced after each change. stage runs right before each move to the staged name;
// an error from it leaves the file where it is and propagates. SysError for the
// system's errors.
Removal remove_original(const std::string& path, const FileState& source, const RecordStaging& stage,
                        const RecordRemoval& record, struct stat& moved);

// After the look, made once the file was staged: removes it when nothing has it open
// for writing and it is still the file moved, as moved describes it, right before its
// name goes. Else it moves back under its name (writing, unknown, changed; stuck when
// the name was taken), or it is gone (record runs).
Removal finish_staged(const std::string& path, const struct stat& moved, OpenWriters& look,
                      const RecordRemoval& record);

// An original a stopped watcher left under its staged name (or one a writer kept while
// its name was taken): removed, in the same way, when its bytes hash to digest (what
// its archive was verified to hold) and no process has it open for writing; else it
// stays where it is (writing, unknown, changed, missing). A lease is taken on it where
// one can be; else look says whether it is open for writing.
Removal remove_left(const std::string& staged, const Sha256Digest& digest, OpenWriters& look,
                    const RecordRemoval& record);

// Moves a staged file back under its original name when that is free (true); leaves
// it as it is otherwise (false).
bool restore_staged(const std::string& staged);

}  // namespace qz7::watch
