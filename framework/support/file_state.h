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

// Whether a and b describe the same regular file, unchanged: device, inode, size,
// change and modification times.
bool same_file(const struct stat& a, const struct stat& b);

enum class FileCheck {
  same,     // path names the file of the state, unchanged, with the same bytes
  missing,  // nothing is named path now
  changed,  // anything else: another file, other times or size, other bytes, unreadable
};

// Whether path still names the file of state as it was: one descriptor opened on it
// shows the same device, inode, change and modification times and size before and
// after its bytes are hashed, the bytes hash to the state's digest, and path names
// that same file after the hashing. Never throws for the file's sake: what cannot be
// confirmed is "changed".
FileCheck check_file_state(const std::string& path, const FileState& state);

}  // namespace qz7
