// The decoded copies of stored objects that the service's readers share: one file of
// original bytes per version of an object, made by the first reader that needs it while
// the others wait for it, kept while it fits the cache's bound.
//
// Plain C++, no Python: every function may run with the interpreter's lock released,
// and acquire() must (it waits). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "services/cloud/store_layout.h"

namespace qz7::cloud {

// The cache's bound when QZ7_CLOUD_CACHE_BYTES does not set one.
inline constexpr uint64_t DEFAULT_CACHE_BOUND = uint64_t{2} << 30;

// The bound of the decoded copies on disk: QZ7_CLOUD_CACHE_BYTES read as
// parse_size reads it (framework/support/memory_budget.h), else DEFAULT_CACHE_BOUND.
uint64_t cache_bound();

// One version's original bytes in a file of the cache, open for reading. The file is
// removed when the last holder lets go and the cache no longer keeps it.
class DecodedCopy {
 public:
  DecodedCopy(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  ~DecodedCopy();
  DecodedCopy(const DecodedCopy&) = delete;
  DecodedCopy& operator=(const DecodedCopy&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  int fd_;
  uint64_t size_;
};

class DecodedCache {
 public:
  explicit DecodedCache(uint64_t bound) : bound_(bound) {}

  // Writes the original bytes of the version to the file it is given (a new path in
  // the cache's folder); returns false when the copy cannot be written for want of
  // room, and throws for anything else.
  using Make = std::function<bool(const std::string& out)>;

  // The copy of version id of the container at cpath: the one the cache holds, the one
  // a reader is making now (waited for), or one made now by make into a file under
  // folder(), which gives the cache's folder (made on first use). nullptr when make
  // finds no room; readers that waited then try for themselves. Errors of make and of
  // folder() reach its caller only. A version of cpath other than id is never given and
  // leaves the cache when another version is asked for.
  std::shared_ptr<DecodedCopy> acquire(const std::string& cpath, const FileIdentity& id,
                                       const std::function<std::string()>& folder, const Make& make);

  // Drops what the cache holds of cpath (its container was replaced or removed).
  void forget(const std::string& cpath);

  // The original size, SHA-256 and MD5 (hex) last learnt of version id of cpath, kept
  // after its copy leaves; nullopt when none.
  struct Known {
    uint64_t size = 0;
    std::string digest;
    std::string md5;
  };
  std::optional<Known> known(const std::string& cpath, const FileIdentity& id);
  void learn(const std::string& cpath, const FileIdentity& id, const Known& k);

  struct Figures {
    uint64_t decodes = 0, hits = 0, bytes = 0, copies = 0, bound = 0;
  };
  Figures figures();

 private:
  struct Slot {
    FileIdentity id;
    uint64_t generation = 0, last_use = 0;
    std::shared_ptr<DecodedCopy> copy;  // null while it is being made
  };
  void evict_locked(const std::string& keep);

  std::mutex m_;
  std::condition_variable cv_;
  const uint64_t bound_;
  std::unordered_map<std::string, Slot> slots_;
  std::unordered_map<std::string, std::pair<FileIdentity, Known>> known_;
  uint64_t bytes_ = 0, decodes_ = 0, hits_ = 0, generation_ = 0, clock_ = 0, names_ = 0;
};

}  // namespace qz7::cloud
