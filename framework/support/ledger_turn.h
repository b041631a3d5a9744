// Ledgers: files whose text writers only ever extend, one writer at a time.
//
// A writer holds an exclusive lock on the ledger (an flock) from reading what it builds
// on (its last line) to the synced write of what it adds, so that no two writers chain
// to the same line and none drops what another wrote. A writer may add in place or
// replace the file whole by a longer copy (renamed over it): one that waited for the
// lock on a file replaced meanwhile opens the new one. Readers that want one whole
// version take the lock shared. A file system that refuses the lock (NFS without its
// lock manager) gives a turn without it.
//
// A writer's line counts once it is synced whole; a crash part way through a write can
// leave a torn tail (bytes after the last line end) that no writer ever acknowledged.
// The next writer that holds the lock cuts it off before it reads; readers leave it out.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace qz7 {

// One writer's turn on the ledger at path: opened (created empty when missing, mode
// 0666 less the umask, and removed again at the end of the turn when nothing was
// written to it; a symbolic link at path is refused with ELOOP, never followed) and
// locked exclusively, waiting for the writer before it, until the object goes. For a
// ledger that its writers extend in place (append), a torn tail is cut off (and the cut
// synced) once the lock is held, before anything is read; a ledger only ever replaced
// whole (in_place false) has no torn tail, and its last line stands with or without a
// line end. SysError for the system's errors.
class LedgerTurn {
 public:
  explicit LedgerTurn(const std::string& path, bool in_place = true);
  ~LedgerTurn();
  LedgerTurn(const LedgerTurn&) = delete;
  LedgerTurn& operator=(const LedgerTurn&) = delete;

  // The whole file as it is now, and what follows its first from bytes.
  std::string read_all() const { return read_from(0); }
  std::string read_from(off_t from) const;
  // The file as it is now (what identifies it: device, inode, size, times).
  struct stat status() const;
  // Adds bytes at the end and syncs the file (and its folder, when this turn created
  // the file). A write or sync that fails is cut off again: no line the caller was told
  // failed, and no torn line, stays for the next writer.
  void append(std::string_view bytes);

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

// A reader of the ledger at path that wants whole entries: the file opened (a symbolic
// link at path is refused with ELOOP, never followed) and locked shared, so that no
// writer's turn is under way while it reads, until the object goes. SysError for the
// system's errors (ENOENT when there is no file).
class LedgerReader {
 public:
  explicit LedgerReader(const std::string& path);
  ~LedgerReader();
  LedgerReader(const LedgerReader&) = delete;
  LedgerReader& operator=(const LedgerReader&) = delete;

  // What follows the first from bytes of the file (a torn tail too: see whole_lines).
  std::string read_from(off_t from) const;
  // The file read (what identifies it: device, inode, size, times).
  struct stat status() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// The whole lines of a ledger's bytes: all up to its last line end ("\n", or a lone
// "\r"), without the torn tail after it.
std::string_view whole_lines(std::string_view bytes);

// The whole lines of the ledger at path (whole_lines), read under a shared lock
// (LedgerReader), and (when st is given) the file it was read from; false when
// there is no file.
bool read_ledger_file(const std::string& path, std::string& bytes, struct stat* st = nullptr);

}  // namespace qz7
