// What a gate checks of bytes decoded as they are made: the same bytes as a file, read
// a piece at a time beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"
#include "framework/support/sha256.h"

namespace qz7::pipeline {

// Compares the pieces handed in, in order, with the file at path. With digest, the
// file's bytes read are digested too. File errors throw SysError.
class FileCompare {
 public:
  explicit FileCompare(const std::string& path, bool digest = false) : file_(path), digesting_(digest) {}
  void take(std::string_view piece);
  // Whether every piece so far matched.
  bool same() const { return same_; }
  // Whether every piece matched and the file ended with the last one.
  bool same_to_the_end();
  // The digest of the file's bytes read (with digest), and their count.
  Sha256Digest digest() { return digest_.digest(); }
  uint64_t bytes_read() const { return read_; }

 private:
  InputFile file_;
  bool digesting_;
  Sha256 digest_;
  std::string want_;
  uint64_t read_ = 0;
  bool same_ = true;
};

}  // namespace qz7::pipeline
