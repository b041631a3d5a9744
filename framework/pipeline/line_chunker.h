// Cuts a file into chunks of whole lines (a line ends after 0x0A; the last one may
// lack it), reading fixed-size blocks and finding line ends with memchr.
#pragma once

#include <cstdint>
#include <string>

namespace qz7::pipeline {

class LineChunker {
 public:
  // Nothing is opened until the first next(). A chunk holds chunk_lines lines (at
  // least 1), the last chunk from 1 to chunk_lines.
  LineChunker(std::string path, uint64_t chunk_lines);
  ~LineChunker();
  LineChunker(const LineChunker&) = delete;
  LineChunker& operator=(const LineChunker&) = delete;

  // The next chunk into out; false when the file is used up (the file is closed
  // then). File errors throw SysError. Memory is bounded by one chunk plus a block.
  bool next(std::string& out);

 private:
  void close();
  std::string path_;
  uint64_t chunk_lines_;
  int fd_ = -1;
  bool opened_ = false, eof_ = false;
  std::string block_;
  size_t pos_ = 0;
};

}  // namespace qz7::pipeline
