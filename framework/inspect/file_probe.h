// Reading only the parts of a file that the inspection commands need.
//
// Every failed system call throws SysError with errno and the file name as given
// (a folder is EISDIR, as opening it for reading as bytes reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz7::inspect {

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

}  // namespace qz7::inspect
