// The decoded copies of stored objects that the service's readers share: one file of
// original bytes per version of an object, made by the first reader that needs it while
// the others wait for it, kept while it fits the cache's bound. Copies held by readers
// count against the bound as kept ones do; a reader holds its copy for a bounded time
// when other reads need the room, and not at all when a write needs it (CopyHold).
//
// Plain C++, no Python: every function may run with the interpreter's lock released,
// and acquire() must (it waits). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/cloud/store_layout.h"

namespace qz7::cloud {

// The cache's bound when QZ7_CLOUD_CACHE_BYTES does not set one.
inline constexpr uint64_t DEFAULT_CACHE_BOUND = uint64_t{2} << 30;
// How long a copy nobody reads is kept when QZ7_CLOUD_CACHE_IDLE does not say.
inline constexpr std::chrono::seconds DEFAULT_CACHE_IDLE{300};

// The bound of the decoded copies on disk: QZ7_CLOUD_CACHE_BYTES read as
// parse_size reads it (framework/support/memory_budget.h), else DEFAULT_CACHE_BOUND.
uint64_t cache_bound();

// What the cache and its copies share: the lock, and the bytes of every copy on disk.
struct DecodedCacheCore {
  std::mutex m;
  std::condition_variable cv;
  uint64_t bytes = 0;   // of every copy that exists, kept or held by readers
  uint64_t copies = 0;  // how many exist
  uint64_t reader_bytes = 0, reader_copies = 0;  // of the readers' own copies (ReaderCopy)
};

// One version's original bytes in a file of the cache. The copy holds no descriptor: a
// reader opens the file for as long as it reads. The file is removed, and its bytes
// leave the cache's count, when the last holder lets go and the cache no longer keeps
// it.
class DecodedCopy {
 public:
  DecodedCopy(std::shared_ptr<DecodedCacheCore> core, std::string path, uint64_t size);
  ~DecodedCopy();
  DecodedCopy(const DecodedCopy&) = delete;
  DecodedCopy& operator=(const DecodedCopy&) = delete;
  // A new read-only descriptor of the copy, the caller's to close. Throws SysError.
  int open() const;
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // When a reader last asked for the copy or read from it.
  std::chrono::steady_clock::time_point last_read() const;
  void touch();

 private:
  std::shared_ptr<DecodedCacheCore> core_;
  std::string path_;
  uint64_t size_;
  std::atomic<std::chrono::steady_clock::rep> last_read_;
};

// One reader's hold of a copy while it sends from it: the copy, a descriptor of it open
// while the hold lasts, and the bytes the reader has read. Once the reader has held it
// for the cache's hold limit, the cache may take the hold back (the copy let go, the
// descriptor closed) to make room for another read, and at any time to make room for a
// write (DecodedCache::give_way); the reader then reads on without the copy.
// Thread-safe.
class CopyHold {
 public:
  // Opens the copy. Throws SysError.
  explicit CopyHold(std::shared_ptr<DecodedCopy> copy);
  ~CopyHold();
  CopyHold(const CopyHold&) = delete;
  CopyHold& operator=(const CopyHold&) = delete;
  // Reads up to n bytes of the copy from offset at into out, and answers how many (0
  // past its end); nullopt once the hold was taken back. Throws SysError.
  std::optional<size_t> read(uint64_t at, char* out, size_t n);

 private:
  friend class DecodedCache;
  // Closes the descriptor and hands the copy over (to be let go without the cache's
  // lock); nullptr when it was taken back before.
  std::shared_ptr<DecodedCopy> take_back();

  std::mutex m_;
  std::shared_ptr<DecodedCopy> copy_;
  int fd_ = -1;
  const std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::atomic<uint64_t> read_{0};
};

// A reader's own copy of the rest of an object it reads decoded straight from the
// container: what the decode gives after the reader paused, kept on disk so that the
// decode runs once, gives its memory back, and the reader goes on from the copy. The
// file has no name (it goes with its descriptor, also when the process dies); its
// bytes, reserved when it is made, leave the cache's count of readers' copies when it
// is destroyed. A write that needs its room may take it back (DecodedCache::give_way):
// the file is closed and its room freed, and the reader decodes again from the
// container. Thread-safe.
class ReaderCopy {
 public:
  ReaderCopy(std::shared_ptr<DecodedCacheCore> core, int fd, uint64_t reserved);
  ~ReaderCopy();
  ReaderCopy(const ReaderCopy&) = delete;
  ReaderCopy& operator=(const ReaderCopy&) = delete;
  // Appends data. False when it cannot be written whole (no room, more than reserved,
  // taken back).
  bool append(std::string_view data);
  // Up to n bytes from offset at into out, and how many (0 past the end); nullopt once
  // the copy was taken back. Throws SysError.
  std::optional<size_t> read(uint64_t at, char* out, size_t n);

 private:
  friend class DecodedCache;
  // Closes the file, which frees its room; false when it was taken back before.
  bool take_back();

  std::shared_ptr<DecodedCacheCore> core_;
  std::mutex m_;
  int fd_;
  const uint64_t reserved_;
  uint64_t written_ = 0;
};

class DecodedCache {
 public:
  // bound: the bytes all copies together may take on disk (kept ones, those held by
  // readers and those being made); hold_limit: how long a reader holds its copy before
  // the cache may take it back for another read.
  explicit DecodedCache(uint64_t bound, std::chrono::milliseconds hold_limit = std::chrono::seconds(10))
      : core_(std::make_shared<DecodedCacheCore>()), bound_(bound), hold_limit_(hold_limit) {}

  // Writes the original bytes of the version to the file it is given (a new path in
  // the cache's folder); returns false when the copy cannot be written for want of
  // room, and throws for anything else.
  using Make = std::function<bool(const std::string& out)>;

  enum class Refusal { none, no_room, busy };

  // The copy of version id of the container at cpath: the one that exists (kept, or
  // held by another reader: one version has one copy however long its readers take),
  // the one a reader is making now (waited for), or one made now by make into a file
  // under folder(), which gives the cache's folder (made on first use). A new copy of
  // size bytes (0 when unknown) is made only while it fits the bound beside every copy
  // that exists or is being made: the least recently used copies no reader holds go
  // first, then the copies whose every holder has held it for the hold limit, those
  // whose fastest holder has read the fewest bytes a second first (their holds are
  // taken back); one larger than the whole bound only while no other copy exists.
  // Otherwise the call gives nullptr at once with why = busy (the reader goes on
  // without a copy). nullptr with why = no_room when make finds no room on disk;
  // readers that waited then try for themselves. Errors of make and of folder() reach
  // its caller only. A version of cpath other than id is never given and leaves the
  // cache when another version is asked for.
  std::shared_ptr<DecodedCopy> acquire(const std::string& cpath, const FileIdentity& id, uint64_t size,
                                       const std::function<std::string()>& folder, const Make& make, Refusal& why);

  // A reader's hold of copy (given by acquire), which the caller then lets go of itself.
  // Throws SysError when the copy cannot be opened.
  std::shared_ptr<CopyHold> hold(std::shared_ptr<DecodedCopy> copy);

  // A reader's own copy of up to bytes bytes, in a file made in folder (which must be
  // on the store's file system), or nullptr when it does not fit: readers' copies take
  // at most the cache's bound together, beside the shared copies, and one larger than
  // the bound is made while no other reader's copy exists. Throws SysError when the
  // file cannot be made.
  std::shared_ptr<ReaderCopy> reader_copy(uint64_t bytes, const std::string& folder);

  // Drops what the cache holds of cpath (its container was replaced or removed).
  void forget(const std::string& cpath);

  // Gives up the kept copies that nobody holds, least recently read first, one at a
  // time until enough() answers true (asked without the cache's lock) or none is left:
  // what is disposable gives way to a write. Then, while that is not enough, the copies
  // that readers hold go too, one at a time, the one whose fastest holder has read the
  // fewest bytes a second first, however long it has been held: their holds are taken
  // back and the readers go on decoding from the container. Last, the readers' own copies
  // go, the largest first, their readers decoding again from the container. Copies
  // being made stay. Returns the bytes given up.
  uint64_t give_way(const std::function<bool()>& enough);
  // The bytes of the copies that exist, kept or held by readers, and of the readers'
  // own copies: what give_way can give up.
  uint64_t disposable_bytes() const;
  // The bytes of the kept copies that nobody holds.
  uint64_t unheld_bytes() const;
  // Gives up the kept copies that nobody holds and nobody has read for idle.
  void give_up_idle(std::chrono::steady_clock::duration idle);

  // The original size, SHA-256 and MD5 (hex) last learnt of version id of cpath, kept
  // after its copy leaves; nullopt when none.
  struct Known {
    uint64_t size = 0;
    std::string digest;
    std::string md5;
  };
  std::optional<Known> known(const std::string& cpath, const FileIdentity& id);
  void learn(const std::string& cpath, const FileIdentity& id, const Known& k);

  // busy: reads that found no room for a copy; taken_back: holds taken back; the
  // readers' own copies that exist and the bytes reserved for them.
  struct Figures {
    uint64_t decodes = 0, hits = 0, bytes = 0, copies = 0, bound = 0, busy = 0, taken_back = 0;
    uint64_t reader_copies = 0, reader_copy_bytes = 0;
  };
  Figures figures();

 private:
  struct Slot {
    FileIdentity id;
    uint64_t generation = 0, last_use = 0;
    bool making = false;
    std::shared_ptr<DecodedCopy> kept;  // while the cache keeps it
    std::weak_ptr<DecodedCopy> live;    // while it exists
  };
  // What the cache lets go of after its lock (copies, and holds that may be the last
  // of theirs): a copy that goes takes the lock.
  using Dropped = std::vector<std::shared_ptr<void>>;
  // Moves into dropped the kept copies no reader holds, least recently used first
  // (never keep's), until need fits beside what remains; drops empty slots. Returns
  // whether it fits (or nothing else exists). REQUIRES: core_->m held.
  bool make_room_locked(const std::string& keep, uint64_t need, Dropped& dropped);
  // Takes back the holds of the copies whose every holder has held it for the hold
  // limit, those whose fastest holder reads the fewest bytes a second first, until need
  // would fit once they go; their copies go into dropped. Returns whether it took any.
  // REQUIRES: core_->m held.
  bool take_back_locked(uint64_t need, Dropped& dropped);
  // The holds of each copy that readers hold now (expired holds leave the list), with
  // whether every holder has held it for the hold limit and how fast its fastest holder
  // reads; every hold and copy also goes into dropped, to be let go after the lock.
  // REQUIRES: core_->m held.
  struct Held {
    std::shared_ptr<DecodedCopy> copy;
    std::vector<std::shared_ptr<CopyHold>> holds;
    bool due = true;     // every holder has held it for the hold limit
    double fastest = 0;  // bytes a second its fastest holder reads
  };
  std::vector<Held> held_locked(Dropped& dropped);
  // Takes back every hold of c's copy and lets the cache's own reference go; what goes
  // into dropped. Returns whether any hold was taken back. REQUIRES: core_->m held.
  bool take_back_copy_locked(const Held& c, Dropped& dropped);
  // Whether need fits beside the copies that exist and those being made, freed bytes
  // and freed_copies of them going. REQUIRES: core_->m held.
  bool fits_locked(uint64_t need, uint64_t freed, uint64_t freed_copies) const;

  std::shared_ptr<DecodedCacheCore> core_;
  const uint64_t bound_;
  const std::chrono::milliseconds hold_limit_;
  std::unordered_map<std::string, Slot> slots_;
  std::unordered_map<std::string, std::pair<FileIdentity, Known>> known_;
  std::vector<std::weak_ptr<CopyHold>> holds_;
  std::vector<std::weak_ptr<ReaderCopy>> reader_copies_;
  uint64_t making_bytes_ = 0, making_ = 0;  // of the copies being made
  uint64_t decodes_ = 0, hits_ = 0, busy_ = 0, taken_back_ = 0, generation_ = 0, clock_ = 0, names_ = 0;
};

}  // namespace qz7::cloud
