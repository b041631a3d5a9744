// What a file was when it was read, and whether a path still names that file as it
// was: the check a tiering step makes right before it removes an original whose
// archive it verified.
//
// A file replaced under its name (cp -p new x.new && mv x.new x, rsync, tar x) keeps
// its size and modification time but is another file (device and inode); one
// rewritten in place with its times put back (touch -r) keeps its inode but not its
// change time, and its bytes hash to another digest.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "framework/support/sha256.h"

namespace qz7 {

struct FileState {
  struct stat st{};      // taken before the bytes were read (symbolic links followed)
  Sha256Digest digest{};  // of the bytes read
};

// The state of the regular file at path: its identity, then the SHA-256 of its bytes,
// read in 1 MiB pieces through one descriptor (opened without blocking, so a pipe in
// its place cannot hang the caller). SysError for the system's errors, EINVAL for a
// file that is not regular.
FileState read_file_state(const std::string& path);

// A file's modification and change times, in nanoseconds since the epoch.
inline int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }
inline int64_t ctime_ns(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec; }

// Whether a and b describe the same regular file, unchanged: device, inode, size,
// change and modification times.
bool same_file(const struct stat& a, const struct stat& b);

enum class FileCheck {
  same,     // path names the file of the state, unchanged, with the same bytes
  missing,  // nothing is named path now
  changed,  // anything else: another file, other times or size, other bytes, unreadable
};

// Whether path (symbolic links followed) still names the file st describes, unchanged
// (same_file on a fresh stat); its bytes are not read. Every write shows in the size or
// the change time, which no process can set back, unless it came within the same tick
// of the file system's clock as the change st shows. Never throws.
FileCheck check_file_stat(const std::string& path, const struct stat& st);

// Whether path still names the file of state as it was: one descriptor opened on it
// shows the same device, inode, change and modification times and size before and
// after its bytes are hashed, the bytes hash to the state's digest, and path names
// that same file after the hashing. Never throws for the file's sake: what cannot be
// confirmed is "changed".
FileCheck check_file_state(const std::string& path, const FileState& state);

}  // namespace qz7
