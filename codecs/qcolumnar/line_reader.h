// Reads a file as pieces cut at every "\n": the pieces of reading the whole file and
// splitting it (so a file ending with "\n" ends with an empty piece, and an empty
// file is one empty piece), while holding one chunk plus the longest line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/support/interrupt.h"

namespace qz7::qcolumnar {

constexpr size_t DEFAULT_READ_CHUNK = size_t{1} << 20;

// What a bounded-memory encode learns of its input before it reads it.
struct FileShape {
  uint64_t size = 0;
  bool trailing = false;  // the last byte is "\n"
};

// The size of the file at path and its last byte, through one descriptor and one
// positioned read. SysError for the system's errors: with refuse_folders, a folder is
// EISDIR before anything else; a file that cannot be positioned (a pipe) is ESPIPE.
FileShape probe_file(const std::string& path, bool refuse_folders);

class LinePieceReader {
 public:
  // Nothing is opened until the first next(). REQUIRES: chunk >= 1.
  LinePieceReader(std::string path, size_t chunk = DEFAULT_READ_CHUNK);
  ~LinePieceReader();
  LinePieceReader(const LinePieceReader&) = delete;
  LinePieceReader& operator=(const LinePieceReader&) = delete;

  // The next piece, a view valid until the following call; false after the last
  // piece (the file is closed then). Opening and reading errors throw SysError.
  bool next(std::string_view& piece);

  // The next piece when it is already in memory (no system call); false otherwise, and
  // next() then gives it.
  bool next_buffered(std::string_view& piece);

  // True once next() has given the last piece.
  bool at_end() const { return done_; }

  // Closes the file early; next() then returns false.
  void close();

  // Bytes read so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool fill();  // reads one more chunk into buf_; false at the end of the file
  std::string path_;
  size_t chunk_;
  int fd_ = -1;
  bool opened_ = false, eof_ = false, done_ = false;
  std::string buf_;     // unread bytes start at pos_
  size_t pos_ = 0;
  uint64_t bytes_read_ = 0;
};

// Calls fn(line) for every line of the file at path (the pieces cut at "\n", without
// the empty piece after a final "\n"), as probe_file found it: size bytes, trailing
// whether it ends with "\n". changed(), which must throw, is called when the bytes
// read are not size. A stop (check_interrupt()) is looked for every few thousand lines.
template <typename Fn>
void for_each_line(const std::string& path, const FileShape& shape, Fn&& fn, void (*changed)()) {
  LinePieceReader reader(path);
  std::string_view piece;
  StopCheck stop;
  while (reader.next(piece)) {
    stop();
    if (reader.at_end() && shape.trailing && piece.empty()) break;
    fn(piece);
  }
  if (reader.bytes_read() != shape.size) changed();
}

}  // namespace qz7::qcolumnar
