// Whether another process has a file open for writing: a file still being written is
// never tiered (its next write would go to an original that tiering deletes).
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qz7::watch {

// Tells which files other processes hold open for writing. Asks the kernel first: a
// read lease (F_SETLEASE F_RDLCK) is refused with EAGAIN exactly when some process has
// the file open for writing (or holds a lease on it). Where a lease cannot be taken
// for another reason (not the file's owner without CAP_LEASE, a file system without
// leases), it looks at the open descriptors under /proc instead: those opened for
// writing (their fdinfo flags) whose file has the same device and inode. That listing
// is made once per object, when first needed, so one object serves one pass over a
// tree. Descriptors of processes that cannot be looked at are not seen.
class OpenWriters {
 public:
  // True when a process other than this one has the regular file at path open for
  // writing. A file that cannot be opened (gone, unreadable) is not in use. Never
  // follows a link at path.
  bool in_use(const std::string& path);

 private:
  bool listed_ = false;
  std::set<std::pair<dev_t, ino_t>> writing_;  // (device, inode) open for writing
};

}  // namespace qz7::watch
