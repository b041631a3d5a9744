// The file side of the cold-tier gateway's store: which file answers a key, the name
// of its disk-cache file, the private cache directory and the disk cache itself.
//
// Paths are file-system bytes. Nothing here touches Python; every function may run
// with the interpreter's lock released. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/interrupt.h"
#include "framework/support/run_scratch.h"

namespace qz7::coldtier {

// The file that answers a key, as it is right now.
struct Source {
  enum class Kind { Archive, Plain };
  Kind kind = Kind::Plain;
  std::string path;      // root + "/" + key (+ ".qz7" for an archive)
  std::string identity;  // the source's identity: real root, key, kind, inode, size, mtime (and the sidecar's)
  int64_t mtime_ns = 0;  // its last modification: the file's, or the later of an archive's and its sidecar's
  // The file at path as it was found: device, inode, size and modification.
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, file_mtime_ns = 0;
};

// The source of key under root: the archive root/key.qz7 when it is a regular file
// holding a table (a container of a delimited-table codec, columnar or qcolumnar),
// else the plain file root/key when it is a regular file; nullopt when neither is. A file counts
// only when its real path (symbolic links resolved) lies inside the real root: keys
// with "..", absolute keys, links out of the root and directories (the empty key
// names the root itself) have no source.
std::optional<Source> locate_source(const std::string& root, const std::string& key);

// The file of source opened for reading when it is still the file found (same device,
// inode, size and modification); nullptr when it has gone or changed since. The bytes
// read through it are that version's for as long as nobody writes the file in place.
std::shared_ptr<InputFile> open_source(const Source& source);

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

// Whether name is that of a file being made for a disk cache (DiskCache::stage), as
// every gateway names them: ".qz7tmp.<pid>.XXXXXX.<cache file name>.tmp", XXXXXX six
// letters or digits. Never a name made without a lock, nor any other file's.
bool is_staged_name(std::string_view name);

class DiskCache;

// Marks the cache file open as file as being read for as long as its descriptor, or a
// duplicate of it, stays open (a shared lock of the open file, which DiskCache::
// give_way respects). False when the file was given up before the mark took hold: its
// bytes stay readable, but the cache no longer holds it.
bool hold_for_reading(const InputFile& file);

// A file being made for a disk cache (DiskCache::stage): a temporary file of its own
// in the cache's folder, locked by this process while the object lives (RunFile), so
// that a gateway starting on the folder removes it only once its maker has gone,
// however it ended. Its bytes count towards the cache's bound while it grows. Removed
// when the object goes, unless published.
//
// Made, used and destroyed on one thread: while it lives, the work of that thread is
// called off (check_interrupt() throws Cancelled) once the cache calls its staging
// off (DiskCache::call_off_staging), so that a stop ends the writing within a step.
// That is a CancelScope of its own: one the thread was in before is not seen while
// the object lives.
class StagedFile {
 public:
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& path() { return file_->path(); }
  TempFile& file() { return file_->file(); }

 private:
  friend class DiskCache;

// Marks the cache file open as file as being read for as long as its descriptor, or a
// duplicate of it, stays open (a shared lock of the open file, which DiskCache::
// give_way respects). False when the file was given up before the mark took hold: its
// bytes stay readable, but the cache no longer holds it.
bool hold_for_reading(const InputFile& file);
  StagedFile(DiskCache& cache, const std::string& dir, const std::string& name);

  DiskCache& cache_;
  std::atomic<bool> called_off_{false};
  std::optional<RunFile> file_;  // removed before the cache lets the object go
  std::string path_;             // file_'s, for the cache while the object is registered
  bool registered_ = false, published_ = false;  // guarded by the cache's lock
  CancelScope scope_;
};

// The disk cache of one gateway: the files "*.parquet" directly in its folder, bounded
// by their total size together with the files being made there (staged, by this
// process or another), the oldest (by modification time) removed first.
//
// The sizes and times of the files are kept in memory, so that keeping the bound after
// a publication costs no listing of the folder. The folder is listed again when its
// modification time shows a change this object did not make (another process, or
// another gateway on the same folder), and after as many changes of its own as it held
// files when it last listed it (cheap, and sure to catch a change that kept the
// folder's time). Thread-safe.
class DiskCache {
 public:
  // dir: the cache folder, used as given. The files being made there that no live
  // process holds any more (is_staged_name, their lock free: their maker was killed or
  // crashed) are removed first.
  explicit DiskCache(std::string dir);
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;

  // The cache file name opened for reading, its access and modification times set to
  // now; nullptr when there is none, also when an eviction removes it meanwhile. Only
  // what a gateway wrote is served: a symbolic link is never followed, and anything but
  // a regular file owned by this process's user counts as no file. A cache file is
  // never written once published, so what the descriptor reads stays that file's
  // bytes, also after an eviction removes its name. The file counts as being read
  // (hold_for_reading) while the descriptor or a duplicate of it is open.
  std::shared_ptr<InputFile> open(const std::string& name);

  // A file of its own for the cache file name (StagedFile: unpredictable name, created
  // exclusively, never through a link), removed when the object goes unless
  // published. Concurrent publishers never see each other's files. Making it is a
  // change of this object's own: the next publication lists nothing for it. Call on
  // the thread that writes it.
  std::unique_ptr<StagedFile> stage(const std::string& name);
  // Renames staged, written in full, over the cache file name in one step. Throws
  // Cancelled, publishing nothing, when its staging was called off.
  void publish(const std::string& name, StagedFile& staged);
  // Publishes data as the cache file name through a staged file.
  void publish(const std::string& name, std::string_view data);

  // Calls off the files being made now (a stop of the gateway): each is removed at
  // once, the work of the thread writing it is called off, and the call waits up to
  // wait for those threads to let their files go (removing each again, should its
  // writer have made it anew meanwhile). Files staged later are not affected.
  void call_off_staging(std::chrono::milliseconds wait);

  // Removes the oldest cache files (equal times in listing order) until their total,
  // with the bytes of the files being made in the folder, is at most max_bytes. Files
  // that cannot be removed are skipped without lowering the total; files being made are
  // never removed here, except those whose maker has gone, found as the folder is
  // listed; other names are neither counted nor removed; a folder that cannot be
  // listed removes nothing. full: list the folder first, whatever the memory holds.
  void evict(int64_t max_bytes, bool full);

  // The bytes of the folder's file system that this process may still write; nullopt
  // when it cannot be told.
  std::optional<uint64_t> free_bytes() const;
  // Gives up cache files for room on the disk, the least recently used first, until
  // the folder's file system has wanted bytes free or none is left to give up; never a
  // file being read (by any process: hold_for_reading), whose room would come back
  // only once its readers close it. Lists the folder first. The number given up.
  size_t give_way(uint64_t wanted);
  // Whether room on the disk is held that comes back without a give_way: cache files
  // being read, or files being made in the folder, by this process or another.
  bool room_held();

 private:
  struct Entry {
    int64_t mtime_ns = 0;
    uint64_t seq = 0;  // listing or publication order, for equal times
    uint64_t size = 0;
  };
  using Order = std::tuple<int64_t, uint64_t, std::string>;

  friend class StagedFile;
  void let_go(StagedFile* staged);
  int64_t staged_bytes_locked();

  void refresh_locked(bool full);
  void scan_locked();
  void note_locked(const std::string& name, const std::optional<Entry>& entry);
  void own_change_locked();
  std::optional<std::tuple<uint64_t, uint64_t, int64_t>> folder_stamp() const;

  const std::string dir_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
  std::set<Order> by_age_;
  int64_t total_ = 0;
  uint64_t next_seq_ = 0;
  bool scanned_ = false;
  std::optional<std::tuple<uint64_t, uint64_t, int64_t>> stamp_;  // the folder as this object left it
  uint64_t own_changes_ = 0, files_at_scan_ = 0;
  std::set<StagedFile*> staging_;       // the files this object is making
  std::set<std::string> others_staged_;  // files being made by other processes, as last listed
  std::condition_variable let_go_;      // a file of staging_ went
};

}  // namespace qz7::coldtier
