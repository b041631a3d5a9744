// Readers of a table and the compaction that deletes the segments they may still read.
//
// A reader pins the table folder from before it reads the manifest until it has read
// the segment files that manifest names: a read lock of its own open file
// description (fcntl F_OFD_SETLK) on one byte of the folder, byte 0 or byte 1 by the
// parity of the number of compactions the manifest records. A reader locks the byte of
// the parity it expects, then reads the manifest; when the manifest shows the other
// parity, it moves to the other byte and reads again.
//
// A compaction changes the parity with its save. Before it deletes the segments it
// replaced, it waits until no reader holds the byte of the parity before its save:
// every reader that may have read a manifest naming them has finished then, while the
// readers that start after the save read the new manifest and hold the other byte, so
// the wait cannot be drawn out by new readers. Compactions take turns with every
// writer (FolderLock, a flock, which these locks do not touch), so at most one waits
// at a time and the byte it waits on was drained by the compaction before it.
//
// Nothing is written and no file is added to the folder. No Python here.
#pragma once

#include <functional>
#include <string>

namespace qz7::table {

class ReaderPin {
 public:
  // Opens the folder dir; holds nothing yet. SysError when dir cannot be opened.
  explicit ReaderPin(const std::string& dir);
  ~ReaderPin();
  ReaderPin(const ReaderPin&) = delete;
  ReaderPin& operator=(const ReaderPin&) = delete;

  // Holds the byte of parity (0 or 1) and lets go of the other. Never waits: no
  // process takes a write lock on a folder. SysError when fcntl fails.
  void hold(int parity);

 private:
  std::string dir_;
  int fd_ = -1;
  int held_ = -1;
};

// Returns once no reader holds the byte of parity of the folder dir. between() runs
// between looks, every few milliseconds while readers still hold it; what it throws
// ends the wait. SysError when dir cannot be opened or fcntl fails.
void wait_for_readers(const std::string& dir, int parity, const std::function<void()>& between);

}  // namespace qz7::table
