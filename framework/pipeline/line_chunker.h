// Cuts a file into chunks of whole lines (a line ends after 0x0A; the last one may
// lack it), reading fixed-size blocks and finding line ends with memchr.
#pragma once

#include <cstdint>
#include <string>

namespace qz7::pipeline {

class LineChunker {
 public:
  // Nothing is opened until the first next(). A chunk holds chunk_lines lines (at
  // least 1), the last chunk from 1 to chunk_lines. With max_bytes (0: none) no chunk
  // is longer than max_bytes: a chunk that would grow past it ends with its last whole
  // line, and a line longer than max_bytes is cut at byte boundaries into chunks of
  // max_bytes (its last piece ends with the line), each of them cut().
  LineChunker(std::string path, uint64_t chunk_lines, uint64_t max_bytes = 0);
  // The chunks of a stream read once (a pipe, a FIFO), open on fd, which the object
  // takes (closed at the end or when it goes), its first bytes (head) read already;
  // ended: head is all it gave. Errors name the stream as name; a read that waits
  // looks at stops (stream_input.h: read_stream).
  LineChunker(int fd, std::string name, std::string head, bool ended, uint64_t chunk_lines, uint64_t max_bytes = 0);
  ~LineChunker();
  LineChunker(const LineChunker&) = delete;
  LineChunker& operator=(const LineChunker&) = delete;

  // The next chunk into out; false when the file is used up (the file is closed
  // then). File errors throw SysError. Memory is bounded by one chunk plus a block.
  bool next(std::string& out);
  // Whether the chunk next() gave last is a piece of a line longer than max_bytes, not
  // whole lines.
  bool cut() const { return cut_; }
  // Whether the chunk next() gave last was the last one: the file's end was read, and
  // nothing of it is left to give.
  bool ended() const { return eof_ && pos_ >= block_.size() && carry_.empty(); }

 private:
  void open();
  bool fill();
  void close();
  std::string path_;
  uint64_t chunk_lines_, max_bytes_;
  int fd_ = -1;
  bool opened_ = false, eof_ = false;
  bool stream_ = false;  // fd_ is a stream: its reads wait with stops looked at
  bool in_line_ = false;  // the last chunk ended inside a line
  bool cut_ = false;
  std::string block_, carry_;  // carry_: read, not yet given (the start of a line)
  size_t pos_ = 0;
};

}  // namespace qz7::pipeline
