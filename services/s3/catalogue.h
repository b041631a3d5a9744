// The objects of one cold-tier directory as one bucket: which files are objects and
// under which keys, the file that backs a key, and the archives' size at rest.
//
// The objects are the Parquet files kept as archives "<name>.parquet.qz7" (key
// "<name>.parquet") and every other regular file, in the directory or in a folder
// below it (key: its path relative to the directory, "/" between the names). Paths and
// keys are bytes; keys are UTF-8. Plain C++, no Python; every function may run without
// the interpreter's lock. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qz7::s3 {

// The suffix of an archive's file name.
inline constexpr std::string_view ARCHIVE_SUFFIX = ".qz7";

// What identifies one version of a file: any change of these counts as a new version.
struct FileStamp {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
  // The modification time as the interpreter's os.stat gives it (float seconds).
  double mtime() const;
};

// The stamp of the regular file at path (symbolic links followed); nullopt when it is
// missing or not a regular file.
std::optional<FileStamp> regular_file_stamp(const std::string& path);

// Which files named "*.qz7" are table archives, the archives the cold tier serves as
// Parquet tables: containers, whole or framed, of a delimited-table codec (columnar or
// qcolumnar). Any other such file (a bundle, an archive of logs or JSON, a RAW
// container, anything else) is an object of its own, under its own name and with its
// own bytes. The answers are kept per file version, so that listing the folder again
// reads no file's head again. Thread-safe.
class ArchiveKinds {
 public:
  bool table_archive(const std::string& path, const FileStamp& stamp);
  // Holds the file at path, as stamp says it is, for no table archive (its head names a
  // table codec but no table can be read from it); a changed file is looked at anew.
  void not_a_table(const std::string& path, const FileStamp& stamp);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<FileStamp, bool>> known_;
};

// The file that backs a key: root/key.qz7 when it is a regular file and a table
// archive, else root/key when that is a regular file. REQUIRES: key names a file of
// for_each_key (no empty, "." or ".." segment).
struct Backing {
  std::string path;
  FileStamp stamp;
  bool archive = false;
};
std::optional<Backing> backing_file(const std::string& root, std::string_view key, ArchiveKinds& kinds);

// Whether key names a file of the tier itself that no listing gives as a key: a schema
// sidecar ("*.schema.json"), or a table archive named by its own file name (it is
// listed, and served, under the key without ARCHIVE_SUFFIX). Such keys have no object.
bool tier_file(const std::string& root, std::string_view key, ArchiveKinds& kinds);

// Calls visit with each key of the bucket that begins with prefix and sorts after
// `after`, in ascending byte order (which is code-point order), until it returns false.
// The keys: the regular files (links count as their targets) in root and in the folders
// below it, a folder's files under its path and "/"; names beginning with "." are left
// out and not descended into, and so are names that are not UTF-8, names holding ":",
// "\\" or ".." (no request reaches them: their keys are refused as traversal), schema
// sidecars ("*.schema.json") and symbolic links to folders. A table archive "x.qz7"
// gives the key "x", and a key met twice is given once. A missing or unreadable root
// or folder gives nothing.
//
// passed is read before each file or folder is looked at: keys that begin with it (when
// it is not empty) are not wanted, and are passed over without looking at their files.
// Only the folders and files that may give a wanted key are looked at, so a page of a
// large tree costs the reads of the folders it reaches and the stat of its own files.
void for_each_key(const std::string& root, std::string_view prefix, std::string_view after, ArchiveKinds& kinds,
                  const std::string& passed, const std::function<bool(const std::string&)>& visit);

// The first limit keys of for_each_key, none passed over.
std::vector<std::string> list_keys(const std::string& root, std::string_view prefix, std::string_view start_after,
                                   ArchiveKinds& kinds, size_t limit = SIZE_MAX);

// The total size of the regular files named "*.qz7" in root and the folders below it
// (walked as for_each_key walks them); entries that vanish while they are measured are
// skipped; what cannot be listed counts 0.
uint64_t at_rest_bytes(const std::string& root);

}  // namespace qz7::s3
