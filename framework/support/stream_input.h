// Inputs that can be read only once: a pipe, a FIFO, a terminal or a socket named by a
// path (/dev/stdin, /dev/fd/N or /proc/self/fd/N, which a shell's <(...) gives, a named
// pipe). Its bytes come once; a second open of a named pipe waits for a writer that
// never comes, and one of /dev/stdin finds what the first read left.
//
// A command that reads its input more than once, or at offsets, reads a stream through
// a StreamCopy: the bytes are read once, as they come, into a scratch file of this run
// in the temporary folder, and the command reads that file as it reads a regular one.
// The copy goes when the run does, however it ends:
//   - a path that names one of the process's own descriptors (/dev/stdin, /dev/fd/N,
//     /proc/self/fd/N) keeps its name: the copy is put in that descriptor's place and
//     its file removed at once, so the path names the copy, whose bytes the system frees
//     when the process ends;
//   - any other path (a named pipe), and one that names a descriptor where another
//     process is to read the copy, is read through a copy under the same base name in
//     a scratch folder of this run (".qz7tmp.<pid>.stream-XXXXXX"), locked while the
//     run lives and removed with the object; the next copy in that folder removes one
//     that a run killed outright left. Where that folder's file system refuses locks,
//     the copy is made without one (and one that a killed run left stays).
// A regular file, a folder, a block device and a path that names nothing are left as
// they are: the command reads them as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/support/scratch_files.h"

namespace qz7 {

// Whether path names a stream: a FIFO, a character device or a socket (links followed).
// Only looked at, never opened, so a named pipe without a writer cannot block it.
bool is_stream_path(const std::string& path);

// The descriptor of this process that path names through the descriptor table:
// 0, 1, 2 for /dev/stdin, /dev/stdout, /dev/stderr, N for /dev/fd/N, /proc/self/fd/N
// and /proc/<this process's id>/fd/N; nullopt for any other path.
std::optional<int> own_descriptor_of(std::string_view path);

// The mark in the name of a scratch folder that holds the copy of a named stream.
inline constexpr std::string_view STREAM_COPY_MARK = "stream-";

// Whether name is that of a scratch folder holding a stream's copy, or of the file a
// copy is first written to (".qz7tmp.<pid>.XXXXXX.qz7stream"): the name filter of the
// clean-up of those that no live run holds.
bool is_stream_copy_name(std::string_view name);

// The copy of a stream input, read once when the object is made (see above).
class StreamCopy {
 public:
  // Reads the stream at path to its end into a copy in dir (the temporary folder);
  // with in_place false, a path that names a descriptor (a stream, or a regular file
  // there) is read through a copy of its own too, for work that hands the path to
  // another process. File errors throw
  // SysError naming the path they concern; nothing is left then.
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
  // The folder of a named stream's copy where the file system refuses locks: made
  // without one, as qz7-stream-XXXXXX, a name no clean-up looks for; removed with its
  // file when the object goes.
  struct UnlockedFolder {
    explicit UnlockedFolder(std::string made) : path(std::move(made)) {}
    UnlockedFolder(const UnlockedFolder&) = delete;
    UnlockedFolder& operator=(const UnlockedFolder&) = delete;
    ~UnlockedFolder();
    std::string path, file;  // file: the copy's path, once it is made
  };
  std::string read_path_;
  std::optional<ScratchFolder> folder_;
  std::optional<UnlockedFolder> unlocked_folder_;
  uint64_t size_ = 0;
};

}  // namespace qz7
