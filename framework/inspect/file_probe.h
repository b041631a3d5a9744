// Reading only the parts of a file that the inspection commands need.
//
// Every failed system call throws SysError with errno and the file name as given
// (a folder is EISDIR, as opening it for reading as bytes reports).
#pragma once

#include <cstdint>
#include <string>

#include "framework/support/sha256.h"

namespace qz7::inspect {

// A file opened for reading as bytes (a folder is refused with EISDIR, as the
// interpreter's open() refuses it), closed when the object goes away.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool regular() const { return regular_; }
  // The size when the file was opened.
  uint64_t size() const { return size_; }
  // Up to n bytes at off: fewer only where the file ends.
  std::string pread_at(uint64_t off, size_t n) const;
  // The next piece of a sequential read into buf; 0 at the end.
  size_t read_some(char* buf, size_t n) const;

 private:
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
};

// The size of a file and its first and last bytes, taken through one open
// descriptor, so a file of any size costs head + tail bytes of memory. head holds
// min(head_n, size) bytes from offset 0, tail the last min(tail_n, size) bytes (the
// two overlap on a short file). A file that is not a regular file (a pipe, a
// character device) is read to its end once.
struct FileEnds {
  uint64_t size = 0;
  std::string head;
  std::string tail;
};
FileEnds read_file_ends(const std::string& path, size_t head_n, size_t tail_n);

// SHA-256 of a file's whole content, read in 1 MiB pieces: memory stays constant.
Sha256Digest sha256_of_file(const std::string& path);

}  // namespace qz7::inspect
