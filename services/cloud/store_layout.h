// The on-disk layout of the cloud object store: object keys to file paths, the
// listing of stored keys, file identities and the replacement of a stored file.
//
// Paths and keys are file-system bytes. Nothing here touches Python; every function
// may run with the interpreter's lock released. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <functional>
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
// reaches it (keys that begin with its name are refused: ReservedKey), and the listing
// never enters it.
inline constexpr std::string_view WORK_FOLDER = ".qz7:work";

// A key whose first segment is WORK_FOLDER: Python ValueError with this message.
struct ReservedKey : ValueError {
  ReservedKey() : ValueError("key names the store's work folder \".qz7:work\"") {}
};

// A key whose file or folder is taken by a folder or file of another kind (the folder
// of keys stored before folder names were escaped, or a file placed by hand): Python
// ValueError with a message that names it (its path below the root).
struct KeyClash : ValueError {
  explicit KeyClash(std::string_view taken)
      : ValueError("key clashes with \"" + std::string(taken) + "\" in the store: a file where a folder is needed, "
                   "or a folder where a file is") {}
};

// The refusal of a key that would name the object of another key (aliases_another_key).
inline constexpr std::string_view ALIASING_KEY =
    "key names another key's object: no \"/\" at its start, no empty or \".\" segment (one \"/\" at its end "
    "names a folder marker)";

// The path as os.path.normpath writes an absolute path: empty and "." segments
// vanish, ".." removes the segment before it (never above "/"), and a path that
// begins with exactly two slashes keeps them. REQUIRES: path begins with "/".
std::string normalize_absolute(std::string_view path);

// The file of object key under root (an absolute, normalised path whose real path,
// symbolic links resolved, is root_real), with suffix appended to its last segment:
// the key loses every leading and trailing "/" (but for a folder marker: a key that
// ends with one "/" and does not begin with one keeps it, its last segment empty, so
// its file is the suffix alone inside the folder, a name no other key's file takes),
// is refused when it is then empty,
// has a segment that is exactly "..", or holds a backslash or a NUL anywhere (InvalidKey),
// or when its first segment is WORK_FOLDER (ReservedKey), and otherwise becomes
// root + "/" + key + suffix, normalised, each folder segment written as folder_name
// gives it (a folder of keys stored before that, under its own name, is used while
// the escaped one does not exist). (Control characters name files, so that objects
// stored before writes refused them stay reachable; see check_writable_key.) The result
// is refused when its folder does not resolve inside root_real: the deepest folder of it
// that exists is resolved through its symbolic links and must be root_real or lie below
// it, so a link inside the store never leads a write, read or delete out of it.
// Throws InvalidKey or ReservedKey.
std::string object_path(const std::string& root, const std::string& root_real, std::string_view key,
                        std::string_view suffix);

// The name of the folder that holds the keys beginning with segment + "/": segment
// itself, or, when it ends with QZ7_SUFFIX, META_SUFFIX or ":", segment followed by
// ":", so that no folder takes the name of an object's file. key_segment undoes it.
std::string folder_name(std::string_view segment);
std::string key_segment(std::string_view folder);

// Throws InvalidKey for a key no new object is stored under: one holding a control
// character (U+0000-U+001F, U+007F) or a code point an XML 1.0 document cannot carry
// (U+FFFE, U+FFFF), which no listing could write.
void check_writable_key(std::string_view key);

// True when key names the object of another key: it begins with "/", ends with "//",
// or has an empty or "." segment before its end, so that the key rule would map it
// onto the file of the key without them ("a//b" and "a/./b" onto that of "a/b",
// "a/b//" onto that of the folder marker "a/b/").
bool aliases_another_key(std::string_view key);

// Throws KeyTooLong when a segment of path below root (a path object_path gave) is
// longer than the longest file name the file system under root takes.
void check_name_lengths(const std::string& root, const std::string& path);

// The keys of every non-directory entry under root whose name ends with QZ7_SUFFIX:
// its path relative to root, "/"-separated, folder names as key_segment gives them,
// without the suffix, in no particular order (a key met twice, in an escaped folder
// and in one of the same name from before, is given twice). Walks top-down as os.walk
// without following links: a symbolic link to a folder counts as a folder and is not
// entered; a dangling link is an entry.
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
// existing folder is accepted. Each folder it creates is on disk (its entry synced)
// when it returns. Throws SysError.
void make_folders(const std::string& folder);

// Places an object: the file container replaces dest and a new file holding sidecar
// replaces meta_dest, both or neither, on disk (files and folder entries synced) when
// it returns. Both go first to new names in the folder (".qz7put-" and 16 random hex
// digits, then ".tmp"), complete and synced; then the container is renamed over dest
// and the sidecar over meta_dest. A crash at any step leaves the old version whole, or
// the new container with its sidecar still under its temporary name, which
// recover_interrupted_writes puts in place. A symbolic link at dest is replaced, never
// followed; src is moved (renamed, or copied when it lies on another file system). A
// failure before the container takes its place leaves src where it was, so the caller
// may try again. When the sidecar cannot be placed, dest gets its old file back (or
// goes, when it had none) and the error propagates. Throws SysError (EISDIR for a folder at dest or
// meta_dest). REQUIRES: the exclusive FolderLock of their folder is held.
void place_object(const std::string& container, const std::string& dest, std::string_view sidecar,
                  const std::string& meta_dest);

// Replaces the object at dest with the file container and the sidecar text sidecar, as
// place_object does, under the exclusive FolderLock of their folder and only while the
// container at dest is still the version id and the sidecar at meta_dest still holds
// exactly expected; false (nothing changed, container left where it is) when either
// moved on. Throws SysError.
bool replace_object(const std::string& container, const std::string& dest, const FileIdentity& id,
                    const std::string& meta_dest, std::string_view expected, std::string_view sidecar);

// Replaces the sidecar at meta_dest with sidecar, on disk, the same way, under the
// exclusive FolderLock of its folder, and only while the container there is still the
// version id and the sidecar still holds exactly expected; false (nothing changed) when
// either moved on. Throws SysError.
bool replace_sidecar(const std::string& container, const FileIdentity& id, const std::string& meta_dest,
                     std::string_view expected, std::string_view sidecar);

// Finishes or undoes the writes a crash interrupted: in every folder under root that
// holds temporary files of writes (".qz7put-...tmp"), under its exclusive FolderLock,
// a complete sidecar whose container is in place beside a sidecar that is not that
// container's own (its sha256 differs) is renamed into place; every other such file is
// removed. sidecar_path gives the path of the sidecar file a sidecar text belongs to
// (the store's path of its key), or "" when it names none; it is called with a folder
// lock held and must not wait for one.
void recover_interrupted_writes(const std::string& root,
                                const std::function<std::string(const std::string& sidecar)>& sidecar_path);

// The lock of one folder of the store, which writers (exclusive) and readers (shared)
// of the objects in it hold while they look at and change an object's files: held,
// nobody replaces a container without its sidecar, and what one reads of the two
// belongs together. A lock on the folder itself (flock), so that it holds between the
// threads of one process and between processes. Waits while another holds it.
// A missing folder holds nothing (held() false): it has no objects. Throws SysError.
class FolderLock {
 public:
  enum class Mode { shared, exclusive };
  FolderLock(const std::string& folder, Mode mode);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder of an object file's path (its parent).
std::string folder_of(const std::string& path);

// The SHA-256 (lower-case hex) of the original bytes that the container at path
// stands for, from its integrity trailer; nullopt when it has none or cannot be read.
std::optional<std::string> container_digest(const std::string& path);

// One version of an object as it was at one moment under its folder's lock: the
// container's identity and digest, and the text of the sidecar beside it (nullopt
// when none can be read: missing, not a regular file, a link). pinned: the same
// container, linked (or copied) to a new name, when one was asked for.
struct StoredVersion {
  FileIdentity id;
  std::optional<std::string> digest;
  std::optional<std::string> sidecar;
  std::optional<std::string> md5;  // recorded_md5 of the sidecar
};

// The value of the member name of the JSON object text when it is a string written
// without escapes (the last one, should the member be repeated); nullopt when text is
// not an object, has no such member or another kind of value there.
std::optional<std::string> json_plain_member(std::string_view text, std::string_view name);

// The MD5 of the original bytes (32 lower-case hex digits, the object's ETag) that a
// sidecar records in its member "md5", when it is the sidecar of the container whose
// SHA-256 is digest (its member "sha256"); nullopt otherwise.
std::optional<std::string> recorded_md5(const std::optional<std::string>& sidecar,
                                        const std::optional<std::string>& digest);

// The version of the object whose files are container and sidecar, read under the
// shared lock of their folder; nullopt when no regular file is at container. When pin
// is not empty, the container is also linked (or, where links cannot be made, copied)
// to that new name, so that it can be read after the lock whatever replaces it.
// Throws SysError.
std::optional<StoredVersion> read_version(const std::string& container, const std::string& sidecar,
                                          const std::string& pin);

// read_version with the container held open instead of pinned: fd (read-only,
// close-on-exec, the caller's to close) reads this version whatever replaces the file
// later, and holding it takes no room on disk. fd is -1 when nullopt is returned.
// Throws SysError.
std::optional<StoredVersion> read_version_held(const std::string& container, const std::string& sidecar, int& fd);

// A staged object: the bytes of an upload as they came, in the container that takes
// them at the speed of a copy (MAGIC, RAW_ID, the stored backend, the bytes, the
// integrity trailer), placed under its key as any object is, until the compressed
// form of the same bytes replaces it. Every reader reads it as any container, and its
// bytes can also be read straight from the file, from STAGED_OFFSET on.
inline constexpr uint64_t STAGED_OFFSET = 6;
// What a staged container holds besides the bytes: its head and its trailer.
inline constexpr uint64_t STAGED_OVERHEAD = STAGED_OFFSET + 36;

// Writes the staged container of the bytes of the file in to the new file out (not
// synced: place_object syncs what it places), and returns the lower-case hex SHA-256
// of the bytes it copied, which its trailer records. A failure leaves no out. Throws
// SysError.
std::string write_staged(const std::string& in, const std::string& out);

// Whether the open file fd is a staged container: its head says so, and it is long
// enough to hold a trailer.
bool staged_container(int fd);

// The keys of the staged objects under root (their containers are staged containers),
// named as walk_keys names them.
std::vector<std::string> staged_keys(const std::string& root);

// Removes container and sidecar, the container first, and syncs their folder; true
// when the container was removed. REQUIRES: the exclusive FolderLock of their folder is
// held.
bool remove_object(const std::string& container, const std::string& sidecar);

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

// Reads a whole regular file without following a symbolic link at path. Throws
// SysError: ELOOP for a link, EISDIR for a folder, EINVAL for any other kind of file.
std::string read_file_nofollow(const std::string& path);

}  // namespace qz7::cloud
