// Inputs that can be read only once: a pipe, a FIFO, a terminal or a socket named by a
// path (/dev/stdin, /dev/fd/N or /proc/self/fd/N, which a shell's <(...) gives, a named
// pipe: file_io.h names_input_stream). Its bytes come once; a second open of a named
// pipe waits for a writer that never comes, and one of /dev/stdin finds what the first
// read left.
//
// Work that reads its input more than once, or at offsets, reads a stream through a
// copy taken as the bytes come: read a piece (1 MiB) at a time, so memory holds one
// piece whatever the input's length, with stops (check_interrupt) acted on between
// pieces and every 200 ms while the input keeps the reader waiting. The copy is a
// scratch file of this run in the temporary folder, read as a regular one, and it goes
// when its owner does, however the run ends:
//   - InputSpool: the copy in a file of its own, ".qz7tmp.<pid>.XXXXXX.qz7spool",
//     locked while it is held and removed (still locked) when it goes;
//   - StreamCopy, for a path that names one of the process's own descriptors
//     (/dev/stdin, /dev/fd/N, /proc/self/fd/N): the same file, put in that
//     descriptor's place once whole and its name removed at once, so the path names the
//     copy, whose bytes the system frees when the process ends; the descriptor gets
//     its own file back when the object goes;
//   - StreamCopy, for any other path (a named pipe), and for one that names a
//     descriptor where another process is to read the copy: a copy under the same base
//     name in a scratch folder of this run (".qz7tmp.<pid>.stream-XXXXXX"), locked
//     while the run lives and removed with the object.
// These are run temporaries (run_scratch.h): a run stopped outright (SIGKILL) leaves
// what the next copy in that folder (or the next command) removes; no run removes what
// a live process holds locked. Where the folder's file system refuses locks, the copy is
// made without one under a name no clean-up looks for ("qz7-...").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"

namespace qz7 {

// The stream at path opened for reading (close-on-exec): a duplicate of the process's
// own descriptor when path names one, else the path opened, a FIFO waiting for its
// writer with stops looked at whenever a signal ends the wait. SysError naming path.
int open_input_stream(const std::string& path);

// Reads up to n bytes of the stream src (named src_name in errors) into buf: how many,
// 0 at its end. While the stream keeps the reader waiting, stops (check_interrupt) are
// looked at every 200 ms. The bytes read count on the calling thread's input part
// (progress.h), so that a meter shows how much of the stream has come. Read errors
// throw SysError naming src_name.
size_t read_stream(int src, char* buf, size_t n, const std::string& src_name);

// A stream's bytes in a scratch file of their own (see above).
class InputSpool {
 public:
  // When path names an input stream (names_input_stream), reads it to its end into a
  // new spool in dir, which is closed and returned. Anything else is read where it is:
  // nullptr, and nothing is read; so for a stream that cannot be opened (the reader that
  // opens it says why). File errors throw SysError (a write error names the spool); a
  // failure leaves no spool.
  static std::unique_ptr<InputSpool> take(const std::string& path, const std::string& dir);
  // Reads the open descriptor src (named src_name in errors) to its end into a new spool
  // in dir, after head, the bytes already read from it; closed once whole.
  InputSpool(int src, const std::string& src_name, const std::string& dir, std::string_view head = {});

  InputSpool(const InputSpool&) = delete;
  InputSpool& operator=(const InputSpool&) = delete;

  // The spool's path: a regular file that holds every byte the input delivered.
  const std::string& path() { return file().path(); }
  // How many bytes that is.
  uint64_t size() const { return size_; }

 private:
  TempFile& file() { return file_->file(); }

  std::optional<RunFile> file_;
  uint64_t size_ = 0;
};

// The copy of a stream input, read once when the object is made (see above).
class StreamCopy {
 public:
  // Reads the stream at path to its end into a copy in dir (the temporary folder);
  // with in_place false, a path that names a descriptor (a stream, or a regular file
  // there) is read through a copy of its own too, for work that hands the path to
  // another process. File errors throw SysError naming the path they concern; nothing
  // is left then.
  StreamCopy(const std::string& path, const std::string& dir, bool in_place = true);
  ~StreamCopy();
  StreamCopy(const StreamCopy&) = delete;
  StreamCopy& operator=(const StreamCopy&) = delete;

  // The path to read the input through: the path given, when it names a descriptor of
  // the process (now the copy), or the copy's own path.
  const std::string& path() const { return read_path_; }
  // The bytes the stream gave.
  uint64_t size() const { return size_; }

 private:
  std::string read_path_;
  int replaced_ = -1, saved_ = -1;  // the descriptor the copy stands in, and its own file
  std::optional<RunFolder> folder_;  // a named stream's copy, in a folder of this run's own
  uint64_t size_ = 0;
};

}  // namespace qz7
