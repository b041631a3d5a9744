// Files that must survive a crash: synced to disk with the folder that names them,
// published under a name only when complete, never over something already there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace qz7::watch {

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string parent_dir(const std::string& path);

// fsync of a file, and of a folder (so a rename or unlink in it is on disk).
void sync_file(const std::string& path);
void sync_dir(const std::string& dir);

// Renames from to to only when nothing named to exists (a dangling link counts as
// existing): SysError EEXIST otherwise, and from stays where it was.
void rename_no_replace(const std::string& from, const std::string& to);

// The mark a watcher leaves on every archive it makes, before the archive has its
// name: an extended attribute (user namespace) whose value is the mode of the pass that
// made it ("keep" or "delete"). It tells the watcher's archives from archives users
// keep in the tree, also for an archive whose ledger entry a stop kept from being
// written. A file system without user attributes takes no mark (nothing fails).
inline constexpr const char* kArchiveMarkName = "user.qz7_watch";
void mark_archive(int fd, bool delete_mode);
// The mark of the file at path (a link is not followed): "keep", "delete", or empty
// when it bears none.
std::string archive_mark(const std::string& path);

// An archive beside its original that one watcher at a time finishes (records it,
// removes the original, withdraws it): an exclusive flock on the archive file, taken
// before the archive is published under its name and held until its original's fate
// is settled, or taken by a later pass that finds the archive there. The system drops
// it when its holder ends, however it ends.
class ArchiveHold {
 public:
  enum class Got {
    held,         // this watcher holds the archive
    busy,         // another watcher holds it now
    not_archive,  // no regular file at the path (a link, a folder, gone)
  };
  ArchiveHold() = default;
  ~ArchiveHold();
  ArchiveHold(const ArchiveHold&) = delete;
  ArchiveHold& operator=(const ArchiveHold&) = delete;

  // Takes the archive at path (a link is never followed), without waiting.
  Got take(const std::string& path);
  // The descriptor that holds it (valid once held), and the file as it was taken.
  int fd() const { return fd_; }
  const struct stat& file() const { return st_; }

 private:
  int fd_ = -1;
  struct stat st_{};
};

}  // namespace qz7::watch
