// The objects of one cold-tier directory as one bucket: which files are objects and
// under which keys, the file that backs a key, and the archives' size at rest.
//
// The objects are the Parquet files kept as archives "<name>.parquet.qz7" (key
// "<name>.parquet") and every other regular file directly in the directory (its own
// name). Paths and keys are bytes; keys are UTF-8. Plain C++, no Python; every
// function may run without the interpreter's lock. Thread-safe.
#pragma once

#include <cstdint>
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
// archive, else root/key when that is a regular file.
struct Backing {
  std::string path;
  FileStamp stamp;
  bool archive = false;
};
std::optional<Backing> backing_file(const std::string& root, std::string_view key, ArchiveKinds& kinds);

// The sorted keys (byte order, which is code-point order) that begin with prefix and
// sort after start_after. Entries directly in root only: names beginning with ".",
// entries that are not regular files (links count as their targets), names that are
// not UTF-8 and schema sidecars ("*.schema.json") are left out; a table archive
// "x.qz7" gives the key "x", and a key met twice is listed once. A missing or
// unreadable root lists nothing. At most limit keys, the first ones: only the files
// that may give one of them are looked at, so a page of a large folder costs one read
// of its names and the stat of the page's own files.
std::vector<std::string> list_keys(const std::string& root, std::string_view prefix, std::string_view start_after,
                                   ArchiveKinds& kinds, size_t limit = SIZE_MAX);

// The total size of the regular files directly in root whose names end with ".qz7";
// entries that vanish while they are measured are skipped; a root that cannot be
// listed counts 0.
uint64_t at_rest_bytes(const std::string& root);

}  // namespace qz7::s3
