// The on-disk layout of the cloud object store: object keys to file paths, the
// listing of stored keys, file identities and the replacement of a stored file.
//
// Paths and keys are file-system bytes. Nothing here touches Python; every function
// may run with the interpreter's lock released. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::cloud {

// File-name suffixes of an object's container and of its metadata sidecar.
inline constexpr std::string_view QZ7_SUFFIX = ".qz7";
inline constexpr std::string_view META_SUFFIX = ".qz7meta";

// A key the store refuses: Python ValueError("invalid key").
struct InvalidKey : ValueError {
  InvalidKey() : ValueError("invalid key") {}
};

// The path as os.path.normpath writes an absolute path: empty and "." segments
// vanish, ".." removes the segment before it (never above "/"), and a path that
// begins with exactly two slashes keeps them. REQUIRES: path begins with "/".
std::string normalize_absolute(std::string_view path);

// The file of object key under root (an absolute, normalised path whose real path,
// symbolic links resolved, is root_real), with suffix appended to its last segment:
// the key loses every leading and trailing "/", is refused when it is then empty,
// has a segment that is exactly "..", or holds a backslash, a colon or a NUL anywhere,
// and otherwise becomes root + "/" + key + suffix, normalised. The result is refused
// when its folder does not resolve inside root_real: the deepest folder of it that
// exists is resolved through its symbolic links and must be root_real or lie below
// it, so a link inside the store never leads a write, read or delete out of it.
// Throws InvalidKey.
std::string object_path(const std::string& root, const std::string& root_real, std::string_view key,
                        std::string_view suffix);

// The keys of every non-directory entry under root whose name ends with QZ7_SUFFIX:
// its path relative to root, "/"-separated, without the suffix, in no particular
// order. Walks top-down as os.walk without following links: a symbolic link to a
// folder counts as a folder and is not entered; a dangling link is an entry.
// Folders that cannot be read are skipped; a missing root gives no keys.
std::vector<std::string> walk_keys(const std::string& root);

// What identifies one version of a file: its inode, size and modification time.
struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of path when it is a regular file itself (a symbolic link is not
// followed, and counts as no file); nullopt for anything else, a missing path
// included.
std::optional<FileIdentity> regular_file(const std::string& path);

// Creates folder with every missing parent, as os.makedirs(exist_ok=True); an
// existing folder is accepted. Throws SysError.
void make_folders(const std::string& folder);

// Replaces dest with the file src: src is first moved (renamed, or copied when it
// lies on another file system) to a new name in dest's folder that ends neither with
// QZ7_SUFFIX nor with META_SUFFIX, then renamed over dest, so dest is at every moment
// either its old file or the complete new one. A symbolic link at dest is replaced,
// never followed. The file is flushed to disk before the rename. On failure the
// temporary name is removed. Throws SysError.
void replace_with_file(const std::string& src, const std::string& dest);

// Replaces dest with a new file holding data, the same way (created with the mode a
// plain open() gives a new file). Unlike replace_with_file it does not wait for the
// disk: it writes what can be derived again (a sidecar), and a file cut short by a
// crash reads as a broken one.
void replace_with_data(std::string_view data, const std::string& dest);

// Removes the file at path; false when the system refuses (missing, a folder, ...).
bool remove_file(const std::string& path);

// Reads a whole regular file without following a symbolic link at path. Throws
// SysError: ELOOP for a link, EISDIR for a folder, EINVAL for any other kind of file.
std::string read_file_nofollow(const std::string& path);

}  // namespace qz7::cloud
