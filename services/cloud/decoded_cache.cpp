#include "services/cloud/decoded_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "framework/support/errors.h"
#include "services/cloud/work_admission.h"

namespace qz7::cloud {

namespace {
// Sizes learnt are forgotten all at once past this many objects.
constexpr size_t MAX_KNOWN = 65536;
}  // namespace

uint64_t cache_bound() {
  const char* given = std::getenv("QZ7_CLOUD_CACHE_BYTES");
  if (!given) return DEFAULT_CACHE_BOUND;
  return parse_size(given).value_or(DEFAULT_CACHE_BOUND);
}

DecodedCopy::~DecodedCopy() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::shared_ptr<DecodedCopy> DecodedCache::acquire(const std::string& cpath, const FileIdentity& id,
                                                   const std::function<std::string()>& folder, const Make& make) {
  std::unique_lock<std::mutex> lock(m_);
  uint64_t mine = 0;
  std::string name, out;
  while (true) {
    const auto it = slots_.find(cpath);
    if (it != slots_.end() && it->second.id == id) {
      if (it->second.copy) {
        ++hits_;
        it->second.last_use = ++clock_;
        return it->second.copy;
      }
      cv_.wait(lock);  // another reader makes it
      continue;
    }
    // Nothing of this version: this reader makes it, in place of any other version.
    if (it != slots_.end()) {
      if (it->second.copy) bytes_ -= it->second.copy->size();
      slots_.erase(it);
    }
    mine = ++generation_;
    slots_[cpath] = Slot{id, mine, 0, nullptr};
    name = "/v" + std::to_string(++names_);
    break;
  }
  lock.unlock();
  std::shared_ptr<DecodedCopy> copy;
  const auto abandon = [&] {
    std::lock_guard<std::mutex> held(m_);
    const auto it = slots_.find(cpath);
    if (it != slots_.end() && it->second.generation == mine) slots_.erase(it);
    cv_.notify_all();
  };
  try {
    out = folder() + name;
    if (make(out)) {
      const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) throw SysError(errno, out);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw SysError(err, out);
      }
      copy = std::make_shared<DecodedCopy>(out, fd, static_cast<uint64_t>(st.st_size));
    }
  } catch (...) {
    if (!out.empty()) ::unlink(out.c_str());
    abandon();
    throw;
  }
  if (!copy) {
    abandon();
    return nullptr;
  }
  lock.lock();
  ++decodes_;
  const auto it = slots_.find(cpath);
  if (it != slots_.end() && it->second.generation == mine) {
    it->second.copy = copy;
    it->second.last_use = ++clock_;
    bytes_ += copy->size();
    evict_locked(cpath);
    // A copy larger than the whole bound serves the readers that wait for it, then goes.
    if (bytes_ > bound_) {
      bytes_ -= copy->size();
      slots_.erase(cpath);
    }
  }
  cv_.notify_all();
  return copy;
}

void DecodedCache::evict_locked(const std::string& keep) {
  while (bytes_ > bound_) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
      if (it->second.copy && it->first != keep && (oldest == slots_.end() || it->second.last_use < oldest->second.last_use))
        oldest = it;
    if (oldest == slots_.end()) return;
    bytes_ -= oldest->second.copy->size();
    slots_.erase(oldest);
  }
}

void DecodedCache::forget(const std::string& cpath) {
  std::shared_ptr<DecodedCopy> dropped;  // removed after the lock
  std::lock_guard<std::mutex> lock(m_);
  known_.erase(cpath);
  const auto it = slots_.find(cpath);
  if (it == slots_.end()) return;
  if (it->second.copy) bytes_ -= it->second.copy->size();
  dropped = std::move(it->second.copy);
  slots_.erase(it);
  cv_.notify_all();
}

std::optional<DecodedCache::Known> DecodedCache::known(const std::string& cpath, const FileIdentity& id) {
  std::lock_guard<std::mutex> lock(m_);
  const auto it = known_.find(cpath);
  if (it == known_.end() || !(it->second.first == id)) return std::nullopt;
  return it->second.second;
}

void DecodedCache::learn(const std::string& cpath, const FileIdentity& id, const Known& k) {
  std::lock_guard<std::mutex> lock(m_);
  if (known_.size() >= MAX_KNOWN) known_.clear();
  known_[cpath] = {id, k};
}

DecodedCache::Figures DecodedCache::figures() {
  std::lock_guard<std::mutex> lock(m_);
  return Figures{decodes_, hits_, bytes_, static_cast<uint64_t>(slots_.size()), bound_};
}

}  // namespace qz7::cloud
