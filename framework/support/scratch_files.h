// Scratch files that name their owner, and publishing a finished one under its name.
//
// Scratch files that name their owner: ".qz7tmp.<pid>.<6 random characters><tail>",
// hidden, in the folder whose data they hold (a table, a watched tree).
//
// A writer killed while it works leaves its scratch files behind, and they can be as
// large as the data. A later run tells which ones nobody is writing any more and
// removes them: where writers take turns, by a lock the owner holds on a file it keeps
// working on after its turn (hold_work_lock); elsewhere by the owner's process id in the
// name. A file made beside a scratch file by an atomic writer
// (".<scratch name>.XXXXXX.tmp") carries the same owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"

namespace qz7 {

// The name prefix of this process's scratch files: ".qz7tmp.<pid>.".
std::string owned_scratch_prefix();

// The owner of a scratch name: the process id after ".qz7tmp." (or "..qz7tmp." for a
// file written beside a scratch file); nullopt for every other name.
std::optional<pid_t> scratch_owner(std::string_view name);

// True while a process with this id exists (this process included, and one that
// belongs to another user).
bool process_alive(pid_t pid);

// Removes the file name in dir when it is a regular file whose name is a scratch name
// of an owner that no longer runs; true when it was removed.
bool remove_if_abandoned(const std::string& dir, std::string_view name);

// Takes an exclusive flock on the open file fd without waiting: the mark of work in
// progress that its owner holds for as long as it lives (the system drops it when the
// owner ends, however it ends, and whatever process ids its name or its namespace
// show). SysError when flock fails, EWOULDBLOCK included.
void hold_work_lock(int fd, const std::string& path);

// True when a regular file is at path (links are not followed) and no process holds a
// lock on it: nobody works on it any more. The probe takes the lock and drops it
// again; false when the file is gone or cannot be opened.
bool work_unlocked(const std::string& path);

// Removes the scratch files in dir that no process holds a lock on (work_unlocked);
// returns how many were removed. For folders whose writers take turns: a scratch file
// that its writer left unlocked is only in use during that writer's turn. A folder
// that cannot be listed, or a file that cannot be removed, is passed over.
size_t remove_unlocked_scratch(const std::string& dir);

// Renames from to to only when nothing named to exists (a dangling link counts as
// existing): false, with from left where it was, when to is taken; SysError for other
// failures. On a file system without the no-replace rename, a hard link and the
// unlink of from, which never replace either.
bool rename_no_replace(const std::string& from, const std::string& to);

// A new scratch file of this process in dir (TempFile: created exclusively, never an
// existing name), named owned_scratch_prefix() + XXXXXX + tail.
class OwnedScratch : public TempFile {
 public:
  OwnedScratch(const std::string& dir, std::string_view tail);
  // Gives the file the permissions a plain open() would give a new file (0666 less the
  // umask) in place of mkstemp's 0600: for a scratch file that becomes a published one.
  void set_new_file_mode();
};

}  // namespace qz7
