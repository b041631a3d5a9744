// Scratch files that name their owner, and publishing a finished one under its name.
//
// Scratch files that name their owner: ".qz7tmp.<pid>.<6 random characters><tail>"
// (a scratch folder: ".qz7tmp.<pid>.<mark><6 random characters>"), hidden, in the
// folder whose data they hold (a table, a watched tree) or in the temporary folder (a
// run's temporaries, run_scratch.h); the tail or the mark tells whose work it is.
//
// A writer killed while it works leaves its scratch files behind, and they can be as
// large as the data. A later run tells which ones nobody is writing any more by a lock
// their owner holds on them while it lives (an flock), never by the process id in
// the name (a writer in another PID namespace, a container's, has an id that means
// nothing here), and removes those whose lock it can take. Where writers take turns, a
// scratch file is locked only when its owner keeps working on it after its turn;
// elsewhere each is locked for its whole life (LockedScratch, ScratchFolder). The
// locked temporary file of an atomic writer beside a scratch file (file_io.h:
// ".qz7tmp-<scratch name>.XXXXXX.tmp", or ".<scratch name>.XXXXXX.tmp" as earlier
// versions named it) counts as a scratch file too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"

namespace qz7 {

// The name prefix of this process's scratch files: ".qz7tmp.<pid>.".
std::string owned_scratch_prefix();

// The owner of a scratch name: the process id after ".qz7tmp." (or in the name of a
// scratch file that an atomic writer's temporary file is named after); nullopt for
// every other name.
std::optional<pid_t> scratch_owner(std::string_view name);

// The part of a scratch name after ".qz7tmp.<pid>." (of the scratch file that an
// atomic writer's temporary file is named after, for such a file): what tells whose
// work it is. nullopt for every other name.
std::optional<std::string_view> scratch_rest(std::string_view name);

// True when a regular file is at path (links are not followed) and no process holds a
// lock on it: nobody works on it any more. The probe takes the lock and drops it
// again; false when the file is gone or cannot be opened.
bool work_unlocked(const std::string& path);

// Removes name in dir when it is a scratch name of a regular file or a folder that no
// process holds a lock on (a folder with everything in it), taking the lock for the
// removal; true when it was removed. One that cannot be removed is passed over.
bool remove_if_unlocked(const std::string& dir, std::string_view name);

// Removes the scratch files and folders in dir that no process holds a lock on
// (remove_if_unlocked), of those whose names wanted takes when it is given; returns how
// many were removed. A folder that cannot be listed is passed over.
size_t remove_unlocked_scratch(const std::string& dir, bool (*wanted)(std::string_view name) = nullptr);

// Removes the folder at path with everything in it, subfolders too, never following a
// link (a link at path itself is left); what cannot be removed stays, silently.
void remove_folder(const std::string& path);

// A new scratch file of this process in dir (TempFile: created exclusively, never an
// existing name), named owned_scratch_prefix() + XXXXXX + tail.
class OwnedScratch : public TempFile {
 public:
  OwnedScratch(const std::string& dir, std::string_view tail);
  // Gives the file the permissions a plain open() would give a new file (0666 less the
  // umask) in place of mkstemp's 0600: for a scratch file that becomes a published one.
  void set_new_file_mode();
};

// An OwnedScratch locked from its creation for as long as this object lives, whether
// the file is closed or renamed meanwhile: an exclusive flock, which the system drops
// when the owner ends, however it ends. No other process's clean-up takes it. One that
// another clean-up removed before the lock was taken is made again.
class LockedScratch {
 public:
  LockedScratch(const std::string& dir, std::string_view tail);
  ~LockedScratch();
  LockedScratch(const LockedScratch&) = delete;
  LockedScratch& operator=(const LockedScratch&) = delete;
  OwnedScratch& file() { return *file_; }
  // Hands the descriptor that holds the lock to the caller, who closes it when the
  // work is done.
  int release_lock();

 private:
  std::optional<OwnedScratch> file_;
  int lock_fd_ = -1;
};

// A new scratch folder of this process in dir (owned_scratch_prefix() + mark +
// XXXXXX, mark telling whose work it is), locked from its creation for as long as this
// object lives, for work made of files that other writers (an atomic writer's
// temporary file) create and replace. When the object goes, everything in it is
// removed (subfolders with what they hold, links never followed), and then the folder.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& dir, std::string_view mark = {});
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qz7
