// Readers of a table and the compaction that deletes the segments they may still read.
//
// A reader pins the table folder from before it reads the manifest until it has read
// the segment files that manifest names: a read lock of its own open file
// description (fcntl F_OFD_SETLK) on one byte of the folder, byte 0 or byte 1 by the
// parity of the number of compactions the manifest records. A reader locks the byte of
// the parity it expects, then reads the manifest; when the manifest shows the other
// parity, it moves to the other byte and reads again.
//
// A compaction changes the parity with its save, and records the segments it
// replaced as pending deletion together with the parity before its save. Any writer
// (in its turn, FolderLock, a flock, which these locks do not touch) deletes them once
// no reader holds that byte: every reader that may have read a manifest naming them
// has finished then. Nobody waits for a reader: a reader that is slow or stopped only
// keeps those files on disk a while longer. The byte may also be held by readers of a
// later manifest of the same parity (after a second compaction), which only delays
// the deletion further.
//
// Nothing is written and no file is added to the folder. No Python here.
#pragma once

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

// True when a reader holds the byte of parity of the folder dir now. Never waits.
// SysError when dir cannot be opened or fcntl fails.
bool readers_hold(const std::string& dir, int parity);

}  // namespace qz7::table
