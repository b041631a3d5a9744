// Whether another process has a file open for writing: a file still being written is
// never tiered, and an original is never removed while a process may still write to it
// (its next write would go to a file that no longer has a name).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>

namespace qz7::watch {

// What the watcher says of a file it cannot tell about.
inline constexpr const char* kCannotTell =
    "may be in use: no lease on it (CAP_LEASE) and not every process's open files readable (CAP_SYS_PTRACE)";

enum class Use {
  closed,   // no other process has the file open for writing
  writing,  // another process has it open for writing (or holds a lease on it)
  unknown,  // neither a lease nor the process listing could tell
};

// Tells which files other processes hold open for writing. Asks the kernel first: a
// read lease (F_SETLEASE F_RDLCK) is refused with EAGAIN exactly when some process has
// the file open for writing (or holds a lease on it). Where a lease cannot be taken
// for another reason (not the file's owner without CAP_LEASE, a file system without
// leases), it looks at the open descriptors under /proc instead: those opened for
// writing (their fdinfo flags) whose file has the same device and inode. That listing
// is made once per object, when first needed (one look serves a whole pass over a
// tree), and again after forget(). A listing that could not see the descriptors of
// every process for want of CAP_SYS_PTRACE (another user's) cannot say a file is
// closed: such a file is unknown. With that capability, what stays hidden (processes
// of the system that runs this one's namespace) is beyond any look.
class OpenWriters {
 public:
  // The use of the regular file at path by other processes. A file that cannot be
  // opened (gone, unreadable) is closed as far as this watcher goes. Never follows a
  // link at path.
  Use in_use(const std::string& path);
  // What the listing says of a file (made now when there is none yet).
  Use listed(dev_t device, ino_t inode);
  // The next question lists the descriptors again.
  void forget() { listed_ = false; }
  // How many listings of /proc this object made.
  size_t listings() const { return listings_; }

 private:
  bool listed_ = false, complete_ = true;
  size_t listings_ = 0;
  std::set<std::pair<dev_t, ino_t>> writing_;  // (device, inode) open for writing
};

// A read lease on a file, held for as long as the object lives: while it is held, a
// process that opens the file for writing (or truncates it) waits until the lease is
// let go, and intact() turns false. The kernel's notice of such an open is the
// ignored signal SIGURG, never SIGIO (whose default would end this process).
class HeldLease {
 public:
  enum class Got {
    held,     // the lease is held
    writing,  // another process has the file open for writing
    none,     // no lease on this file for this process (not its owner without
              // CAP_LEASE, a file system without leases, gone, unreadable)
  };
  HeldLease() = default;
  ~HeldLease();
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

  // Takes the lease on the regular file at path (a link at path is never followed).
  Got take(const std::string& path);
  // The file the lease is on, and the descriptor that holds it (valid once held).
  const struct stat& file() const { return st_; }
  int fd() const { return fd_; }
  // True while the lease is held and no process has begun to open the file for
  // writing since it was taken.
  bool intact() const;
  // True while the lease is intact and no descriptor of any process has the file open
  // for writing, counting opens still on their way: the kernel counts a writer from
  // the start of its open, before the open reaches the lease (and so before intact()
  // turns false), for instance while a scanner that checks opens holds it.
  bool alone();

 private:
  int fd_ = -1;
  struct stat st_{};
};

}  // namespace qz7::watch
