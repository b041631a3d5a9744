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

// A key whose file names would pass the file system's name limit: Python
// ValueError("key too long").
struct KeyTooLong : ValueError {
  KeyTooLong() : ValueError("key too long") {}
};

// The folder under the root that holds the work folders of writes and reads. No key
// reaches it (a key never holds ":"), and the listing never enters it.
inline constexpr std::string_view WORK_FOLDER = ".qz7:work";

// The path as os.path.normpath writes an absolute path: empty and "." segments
// vanish, ".." removes the segment before it (never above "/"), and a path that
// begins with exactly two slashes keeps them. REQUIRES: path begins with "/".
std::string normalize_absolute(std::string_view path);

// The file of object key under root (an absolute, normalised path whose real path,
// symbolic links resolved, is root_real), with suffix appended to its last segment:
// the key loses every leading and trailing "/", is refused when it is then empty,
// has a segment that is exactly "..", or holds a backslash, a colon or a NUL
// anywhere, and otherwise becomes root + "/" + key + suffix, normalised. (Other control
// characters name files, so that objects stored before writes refused them stay
// reachable; see check_writable_key.) The result is refused
// when its folder does not resolve inside root_real: the deepest folder of it that
// exists is resolved through its symbolic links and must be root_real or lie below
// it, so a link inside the store never leads a write, read or delete out of it.
// Throws InvalidKey.
std::string object_path(const std::string& root, const std::string& root_real, std::string_view key,
                        std::string_view suffix);

// Throws InvalidKey for a key no new object is stored under: one holding a control
// character (U+0000-U+001F, U+007F) or a code point an XML 1.0 document cannot carry
// (U+FFFE, U+FFFF), which no listing could write.
void check_writable_key(std::string_view key);

// True when key names the object of another key: it begins or ends with "/", or has
// an empty or "." segment, so that the key rule would map it onto the file of the
// key without them ("a//b", "a/./b" and "a/b/" onto that of "a/b").
bool aliases_another_key(std::string_view key);

// Throws KeyTooLong when a segment of path below root (a path object_path gave) is
// longer than the longest file name the file system under root takes.
void check_name_lengths(const std::string& root, const std::string& path);

// The keys of every non-directory entry under root whose name ends with QZ7_SUFFIX:
// its path relative to root, "/"-separated, without the suffix, in no particular
// order. Walks top-down as os.walk without following links: a symbolic link to a
// folder counts as a folder and is not entered; a dangling link is an entry.
// Folders that cannot be read are skipped; a missing root gives no keys. WORK_FOLDER
// is not entered.
std::vector<std::string> walk_keys(const std::string& root);

// What identifies one version of a file: its inode, size and modification time.
struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  // The modification time in whole seconds, rounded down.
  int64_t mtime_seconds() const {
    return mtime_ns >= 0 ? mtime_ns / 1000000000 : (mtime_ns - 999999999) / 1000000000;
  }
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

// Places an object: the file container replaces dest (as replace_with_file does), then
// a new file holding sidecar replaces meta_dest (as replace_with_data does). Both or
// neither: when the sidecar cannot be placed, dest gets its old file back (or goes,
// when it had none) and the error propagates. Throws SysError.
void place_object(const std::string& container, const std::string& dest, std::string_view sidecar,
                  const std::string& meta_dest);

// Creates root/WORK_FOLDER (mode 0700) when it is missing.
void make_work_root(const std::string& root);

// Locks the work folder at path for the life of the returned descriptor, so that no
// sweep removes it; -1 when it was removed before the lock was taken. Throws SysError.
int lock_work_folder(const std::string& path);

// Removes every work folder under root/WORK_FOLDER that no process holds locked (the
// leftovers of a process that was killed), then WORK_FOLDER itself when it is empty.
void sweep_work_folders(const std::string& root);

// Removes root/WORK_FOLDER when it is empty.
void drop_work_root(const std::string& root);

// Removes the file at path; false when the system refuses (missing, a folder, ...).
bool remove_file(const std::string& path);

// Reads a whole regular file without following a symbolic link at path. Throws
// SysError: ELOOP for a link, EISDIR for a folder, EINVAL for any other kind of file.
std::string read_file_nofollow(const std::string& path);

}  // namespace qz7::cloud
