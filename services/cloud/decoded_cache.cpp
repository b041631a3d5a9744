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

DecodedCopy::DecodedCopy(std::shared_ptr<DecodedCacheCore> core, std::string path, uint64_t size)
    : core_(std::move(core)), path_(std::move(path)), size_(size) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->bytes += size_;
  ++core_->copies;
}

DecodedCopy::~DecodedCopy() {
  ::unlink(path_.c_str());
  {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->bytes -= size_;
    --core_->copies;
  }
  core_->cv.notify_all();
}

int DecodedCopy::open() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SysError(errno, path_);
  return fd;
}

bool DecodedCache::make_room_locked(const std::string& keep, uint64_t need,
                                    std::vector<std::shared_ptr<DecodedCopy>>& dropped) {
  uint64_t freed = 0, freed_copies = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!it->second.making && !it->second.kept && it->second.live.expired()) it = slots_.erase(it);
    else ++it;
  }
  const auto fits = [&] {
    const uint64_t bytes = core_->bytes - freed;
    return bytes + need <= bound_ || core_->copies == freed_copies;
  };
  while (!fits()) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
      if (it->second.kept && it->second.kept.use_count() == 1 && it->first != keep &&
          (oldest == slots_.end() || it->second.last_use < oldest->second.last_use))
        oldest = it;
    if (oldest == slots_.end()) return false;
    freed += oldest->second.kept->size();
    ++freed_copies;
    dropped.push_back(std::move(oldest->second.kept));
    if (oldest->second.live.expired() || dropped.back().use_count() == 1) slots_.erase(oldest);
  }
  return true;
}

std::shared_ptr<DecodedCopy> DecodedCache::acquire(const std::string& cpath, const FileIdentity& id, uint64_t size,
                                                   const std::function<std::string()>& folder, const Make& make,
                                                   Refusal& why) {
  why = Refusal::none;
  std::vector<std::shared_ptr<DecodedCopy>> dropped;  // let go without the lock
  std::unique_lock<std::mutex> lock(core_->m);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  uint64_t mine = 0;
  std::string name, out;
  while (true) {
    if (!dropped.empty()) {
      lock.unlock();
      dropped.clear();
      lock.lock();
    }
    auto it = slots_.find(cpath);
    if (it != slots_.end() && it->second.id == id) {
      if (auto copy = it->second.live.lock()) {
        ++hits_;
        it->second.last_use = ++clock_;
        if (!it->second.kept && core_->bytes <= bound_) it->second.kept = copy;
        return copy;
      }
      if (it->second.making) {
        core_->cv.wait(lock);  // another reader makes it
        continue;
      }
    }
    // Nothing of this version: this reader makes it, in place of any other version.
    if (it != slots_.end()) {
      if (it->second.kept) dropped.push_back(std::move(it->second.kept));
      slots_.erase(it);
    }
    if (!make_room_locked(cpath, size, dropped)) {
      // Every copy is held by readers: wait for one to go, for a while.
      if (std::chrono::steady_clock::now() >= deadline) {
        ++busy_;
        why = Refusal::busy;
        lock.unlock();
        dropped.clear();
        return nullptr;
      }
      if (!dropped.empty()) continue;
      core_->cv.wait_until(lock, deadline);
      continue;
    }
    if (!dropped.empty()) {
      // Their files go first; then look again.
      lock.unlock();
      dropped.clear();
      lock.lock();
      if (core_->bytes + size > bound_ && core_->copies > 0) continue;
      it = slots_.find(cpath);
      if (it != slots_.end()) continue;
    }
    mine = ++generation_;
    Slot& slot = slots_[cpath];
    slot = Slot{id, mine, 0, true, nullptr, {}};
    name = "/v" + std::to_string(++names_);
    break;
  }
  lock.unlock();
  std::shared_ptr<DecodedCopy> copy;
  const auto abandon = [&] {
    {
      std::lock_guard<std::mutex> held(core_->m);
      const auto it = slots_.find(cpath);
      if (it != slots_.end() && it->second.generation == mine) slots_.erase(it);
    }
    core_->cv.notify_all();
  };
  try {
    out = folder() + name;
    if (make(out)) {
      struct stat st {};
      if (::stat(out.c_str(), &st) != 0) throw SysError(errno, out);
      copy = std::make_shared<DecodedCopy>(core_, out, static_cast<uint64_t>(st.st_size));
    }
  } catch (...) {
    if (!out.empty()) ::unlink(out.c_str());
    abandon();
    throw;
  }
  if (!copy) {
    if (!out.empty()) ::unlink(out.c_str());
    abandon();
    why = Refusal::no_room;
    return nullptr;
  }
  lock.lock();
  ++decodes_;
  const auto it = slots_.find(cpath);
  if (it != slots_.end() && it->second.generation == mine) {
    it->second.making = false;
    it->second.live = copy;
    it->second.last_use = ++clock_;
    // Kept while it fits the bound; past it, it serves the readers that hold it.
    if (core_->bytes <= bound_) it->second.kept = copy;
  }
  lock.unlock();
  core_->cv.notify_all();
  return copy;
}

void DecodedCache::forget(const std::string& cpath) {
  std::shared_ptr<DecodedCopy> dropped;  // removed after the lock
  {
    std::lock_guard<std::mutex> lock(core_->m);
    known_.erase(cpath);
    const auto it = slots_.find(cpath);
    if (it == slots_.end()) return;
    dropped = std::move(it->second.kept);
    slots_.erase(it);
  }
  core_->cv.notify_all();
}

std::optional<DecodedCache::Known> DecodedCache::known(const std::string& cpath, const FileIdentity& id) {
  std::lock_guard<std::mutex> lock(core_->m);
  const auto it = known_.find(cpath);
  if (it == known_.end() || !(it->second.first == id)) return std::nullopt;
  return it->second.second;
}

void DecodedCache::learn(const std::string& cpath, const FileIdentity& id, const Known& k) {
  std::lock_guard<std::mutex> lock(core_->m);
  if (known_.size() >= MAX_KNOWN) known_.clear();
  known_[cpath] = {id, k};
}

DecodedCache::Figures DecodedCache::figures() {
  std::lock_guard<std::mutex> lock(core_->m);
  return Figures{decodes_, hits_, core_->bytes, core_->copies, bound_, busy_};
}

}  // namespace qz7::cloud
