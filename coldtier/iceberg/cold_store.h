// The file side of the cold-tier gateway's store: which file answers a key, the name
// of its disk-cache file, the private cache directory, publication and eviction.
//
// Paths are file-system bytes. Nothing here touches Python; every function may run
// with the interpreter's lock released. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/support/errors.h"

namespace qz7::coldtier {

// The file that answers a key, as it is right now.
struct Source {
  enum class Kind { Archive, Plain };
  Kind kind = Kind::Plain;
  std::string path;      // root + "/" + key (+ ".qz7" for an archive)
  std::string identity;  // the source's identity: real root, key, kind, inode, size, mtime (and the sidecar's)
};

// The source of key under root: the archive root/key.qz7 when it is a regular file,
// else the plain file root/key when it is one; nullopt when neither is. A file counts
// only when its real path (symbolic links resolved) lies inside the real root: keys
// with "..", absolute keys, links out of the root and directories (the empty key
// names the root itself) have no source.
std::optional<Source> locate_source(const std::string& root, const std::string& key);

// The cache file name of a source: the SHA-1 of its identity in lower-case hex, then
// ".parquet". A changed, replaced or removed source never reaches its old cache file;
// gateways over different roots never share one.
std::string cache_file_name(const Source& source);

// Thrown when a cache directory may not be used: owned by another user, writable by
// group or others, or not a directory.
struct CacheDirRefused : Error {
  CacheDirRefused(std::string path, const std::string& why);
  std::string path;
};

// Creates dir (its missing parents as mkdir -p would, dir itself with mode 0700) or
// accepts an existing one. Throws CacheDirRefused for a directory (or a symbolic link
// to one) that another user owns or that group or others may write, SysError when it
// cannot be created.
void prepare_cache_dir(const std::string& dir);

// The bytes of the cache file at path, its access and modification times set to now;
// nullopt when there is none (also when an eviction removes it meanwhile).
std::optional<std::string> read_cache_file(const std::string& path);

// Publishes data as dir/name: written to a temporary file of its own (unpredictable
// name ending ".tmp", created exclusively, never through a link), then renamed over
// the cache file in one step. Concurrent publishers never see each other's files.
void publish_cache_file(const std::string& dir, const std::string& name, std::string_view data);

// One cache file of a listing.
struct CacheEntry {
  std::string path;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
};

// Removes the oldest "*.parquet" files directly in dir (by modification time; equal
// times in listing order) until their total is at most max_bytes. Files that cannot be
// removed are skipped without lowering the total; temporary files and other names are
// neither counted nor removed; a directory that cannot be listed removes nothing.
void evict_cache(const std::string& dir, int64_t max_bytes);

}  // namespace qz7::coldtier
