// The digest of what a writer puts into a pipe, taken while it writes: a check that
// decodes an archive compares the decoded bytes with a digest without a copy of them
// anywhere (a watcher killed during the check leaves nothing behind).
#pragma once

#include <string>
#include <thread>

#include "framework/support/sha256.h"

namespace qz7::watch {

// A pipe whose reading end a thread of its own drains into a SHA-256 from the start.
class PipeDigest {
 public:
  PipeDigest();  // SysError when no pipe or thread can be made
  ~PipeDigest();
  PipeDigest(const PipeDigest&) = delete;
  PipeDigest& operator=(const PipeDigest&) = delete;

  // A path that a writer opens to write into the pipe (this process's link to its
  // writing end), valid until finish().
  std::string writer_path() const;
  // Closes this object's writing end and waits until every writer closed theirs: the
  // digest of all bytes written. Called once.
  FileDigest finish();

 private:
  int read_fd_ = -1, write_fd_ = -1;
  FileDigest result_;
  int error_ = 0;  // errno of a failed read
  std::thread reader_;
};

}  // namespace qz7::watch
