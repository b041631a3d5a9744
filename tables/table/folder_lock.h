// The lock that makes the writers of a table take turns.
//
// An advisory flock on the table folder itself, so no file is added to the folder:
// exclusive for a writer, which holds it from reading the manifest to saving it;
// shared for a reader that needs the manifest and the folder to agree (the
// attestation). The system drops it when the holder ends, however it ends, so a
// killed writer never leaves the table locked.
//
// No Python here: the lock may be taken with the interpreter's lock released.
#pragma once

#include <functional>
#include <string>

namespace qz7::table {

class FolderLock {
 public:
  enum class Mode { shared, exclusive };

  // Opens dir and waits until the lock is held. between() runs between tries, every
  // few milliseconds while another holder keeps the lock; what it throws ends the wait
  // (with nothing held). SysError when dir cannot be opened as a folder or flock
  // fails for another reason than the lock being taken.
  FolderLock(const std::string& dir, Mode mode, const std::function<void()>& between);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qz7::table
