#include "services/cloud/decoded_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    : core_(std::move(core)),
      path_(std::move(path)),
      size_(size),
      last_read_(std::chrono::steady_clock::now().time_since_epoch().count()) {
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

std::chrono::steady_clock::time_point DecodedCopy::last_read() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_read_.load()));
}

void DecodedCopy::touch() { last_read_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

int DecodedCopy::open() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SysError(errno, path_);
  return fd;
}

CopyHold::CopyHold(std::shared_ptr<DecodedCopy> copy) : copy_(std::move(copy)), fd_(copy_->open()) {}

CopyHold::~CopyHold() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<size_t> CopyHold::read(uint64_t at, char* out, size_t n) {
  std::lock_guard<std::mutex> lock(m_);
  if (!copy_) return std::nullopt;
  while (true) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw SysError(errno, copy_->path());
    read_ += static_cast<uint64_t>(got);
    copy_->touch();
    return static_cast<size_t>(got);
  }
}

std::shared_ptr<DecodedCopy> CopyHold::take_back() {
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return std::move(copy_);
}

ReaderCopy::ReaderCopy(std::shared_ptr<DecodedCacheCore> core, int fd, uint64_t reserved)
    : core_(std::move(core)), fd_(fd), reserved_(reserved) {}

ReaderCopy::~ReaderCopy() {
  if (fd_ >= 0) ::close(fd_);
  std::lock_guard<std::mutex> lock(core_->m);
  core_->reader_bytes -= reserved_;
  --core_->reader_copies;
}

bool ReaderCopy::take_back() {
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool ReaderCopy::append(std::string_view data) {
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ < 0 || data.size() > reserved_ - written_) return false;
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(written_));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written_ += static_cast<uint64_t>(put);
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

std::optional<size_t> ReaderCopy::read(uint64_t at, char* out, size_t n) {
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ < 0) return std::nullopt;
  while (true) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw SysError(errno, "a reader's copy");
    return static_cast<size_t>(got);
  }
}

std::shared_ptr<ReaderCopy> DecodedCache::reader_copy(uint64_t bytes, const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(core_->m);
    if (core_->reader_bytes + bytes > bound_ && core_->reader_copies > 0) return nullptr;
    core_->reader_bytes += bytes;
    ++core_->reader_copies;
  }
  const auto unreserve = [&] {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->reader_bytes -= bytes;
    --core_->reader_copies;
  };
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, its name gone at once.
    std::string path;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      path = folder + "/r" + std::to_string(++names_);
    }
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    const int err = errno;
    unreserve();
    throw SysError(err, folder);
  }
  std::shared_ptr<ReaderCopy> copy;
  try {
    copy = std::make_shared<ReaderCopy>(core_, fd, bytes);
  } catch (...) {
    ::close(fd);
    unreserve();
    throw;
  }
  std::lock_guard<std::mutex> lock(core_->m);
  std::erase_if(reader_copies_, [](const std::weak_ptr<ReaderCopy>& w) { return w.expired(); });
  reader_copies_.push_back(copy);
  return copy;
}

bool DecodedCache::fits_locked(uint64_t need, uint64_t freed, uint64_t freed_copies) const {
  const uint64_t bytes = core_->bytes - freed + making_bytes_;
  return bytes + need <= bound_ || (core_->copies == freed_copies && making_ == 0);
}

bool DecodedCache::make_room_locked(const std::string& keep, uint64_t need, Dropped& dropped) {
  uint64_t freed = 0, freed_copies = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!it->second.making && !it->second.kept && it->second.live.expired()) it = slots_.erase(it);
    else ++it;
  }
  while (!fits_locked(need, freed, freed_copies)) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
      if (it->second.kept && it->second.kept.use_count() == 1 && it->first != keep &&
          (oldest == slots_.end() || it->second.last_use < oldest->second.last_use))
        oldest = it;
    if (oldest == slots_.end()) return false;
    freed += oldest->second.kept->size();
    ++freed_copies;
    std::shared_ptr<DecodedCopy> kept = std::move(oldest->second.kept);
    if (oldest->second.live.expired() || kept.use_count() == 1) slots_.erase(oldest);
    dropped.push_back(std::move(kept));
  }
  return true;
}

std::vector<DecodedCache::Held> DecodedCache::held_locked(Dropped& dropped) {
  std::unordered_map<const DecodedCopy*, size_t> at;
  std::vector<Held> copies;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = holds_.begin(); it != holds_.end();) {
    std::shared_ptr<CopyHold> h = it->lock();
    if (!h) {
      it = holds_.erase(it);
      continue;
    }
    ++it;
    std::shared_ptr<DecodedCopy> copy;
    {
      std::lock_guard<std::mutex> held(h->m_);
      copy = h->copy_;
    }
    dropped.push_back(h);  // the last reference of a hold may go here: after the lock
    if (!copy) continue;
    const auto [place, added] = at.try_emplace(copy.get(), copies.size());
    if (added) copies.push_back(Held{copy, {}, true, 0});
    Held& c = copies[place->second];
    const double seconds = std::chrono::duration<double>(now - h->since_).count();
    c.due = c.due && now - h->since_ >= hold_limit_;
    c.fastest = std::max(c.fastest, static_cast<double>(h->read_.load()) / std::max(seconds, 1e-3));
    c.holds.push_back(std::move(h));
    dropped.push_back(std::move(copy));
  }
  return copies;
}

bool DecodedCache::take_back_copy_locked(const Held& c, Dropped& dropped) {
  bool took = false;
  for (const auto& h : c.holds) {
    if (std::shared_ptr<DecodedCopy> copy = h->take_back()) {
      dropped.push_back(std::move(copy));
      ++taken_back_;
      took = true;
    }
  }
  // The cache keeps it no longer: it goes once the holds let go.
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->second.kept == c.copy) {
      dropped.push_back(std::move(it->second.kept));
      if (!it->second.making) slots_.erase(it);
      break;
    }
  }
  return took;
}

bool DecodedCache::take_back_locked(uint64_t need, Dropped& dropped) {
  std::vector<Held> copies = held_locked(dropped);
  std::vector<Held*> due;
  for (Held& c : copies)
    if (c.due) due.push_back(&c);
  std::sort(due.begin(), due.end(), [](const Held* a, const Held* b) { return a->fastest < b->fastest; });
  uint64_t freed = 0, freed_copies = 0;
  bool took = false;
  for (Held* c : due) {
    if (fits_locked(need, freed, freed_copies)) break;
    for (const auto& h : c->holds) {
      if (std::shared_ptr<DecodedCopy> copy = h->take_back()) {
        dropped.push_back(std::move(copy));
        ++taken_back_;
        took = true;
      }
    }
    freed += c->copy->size();
    ++freed_copies;
  }
  return took;
}

std::shared_ptr<CopyHold> DecodedCache::hold(std::shared_ptr<DecodedCopy> copy) {
  auto h = std::make_shared<CopyHold>(std::move(copy));
  std::lock_guard<std::mutex> lock(core_->m);
  std::erase_if(holds_, [](const std::weak_ptr<CopyHold>& w) { return w.expired(); });
  holds_.push_back(h);
  return h;
}

std::shared_ptr<DecodedCopy> DecodedCache::acquire(const std::string& cpath, const FileIdentity& id, uint64_t size,
                                                   const std::function<std::string()>& folder, const Make& make,
                                                   Refusal& why) {
  why = Refusal::none;
  Dropped dropped;  // let go without the lock
  std::unique_lock<std::mutex> lock(core_->m);
  uint64_t mine = 0;
  std::string name, out;
  while (true) {
    if (!dropped.empty()) {
      // What went frees its room first; then look again.
      lock.unlock();
      dropped.clear();
      lock.lock();
    }
    auto it = slots_.find(cpath);
    if (it != slots_.end() && it->second.id == id) {
      if (auto copy = it->second.live.lock()) {
        ++hits_;
        copy->touch();
        it->second.last_use = ++clock_;
        if (!it->second.kept && core_->bytes + making_bytes_ <= bound_) it->second.kept = copy;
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
    const bool fits = make_room_locked(cpath, size, dropped);
    if (!dropped.empty()) continue;
    if (!fits) {
      // Every copy is held by readers: those held past the hold limit give way, else
      // this reader goes on without a copy.
      if (size <= bound_ && take_back_locked(size, dropped)) continue;
      ++busy_;
      why = Refusal::busy;
      lock.unlock();
      dropped.clear();
      return nullptr;
    }
    mine = ++generation_;
    Slot& slot = slots_[cpath];
    slot = Slot{id, mine, 0, true, nullptr, {}};
    making_bytes_ += size;
    ++making_;
    name = "/v" + std::to_string(++names_);
    break;
  }
  lock.unlock();
  dropped.clear();
  std::shared_ptr<DecodedCopy> copy;
  // The room this reader set aside while it made the copy, given back under the lock.
  const auto made_locked = [&] {
    making_bytes_ -= size;
    --making_;
  };
  const auto abandon = [&] {
    {
      std::lock_guard<std::mutex> held(core_->m);
      made_locked();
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
  made_locked();
  ++decodes_;
  const auto it = slots_.find(cpath);
  if (it != slots_.end() && it->second.generation == mine) {
    it->second.making = false;
    it->second.live = copy;
    it->second.last_use = ++clock_;
    // Kept while it fits the bound; past it, it serves the readers that hold it.
    if (core_->bytes + making_bytes_ <= bound_) it->second.kept = copy;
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

uint64_t DecodedCache::give_way(const std::function<bool()>& enough) {
  uint64_t given = 0;
  while (!enough()) {
    Dropped dropped;  // let go after the lock: a copy that goes takes it
    uint64_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second.kept && it->second.kept.use_count() == 1 &&
            (oldest == slots_.end() || it->second.kept->last_read() < oldest->second.kept->last_read()))
          oldest = it;
      if (oldest != slots_.end()) {
        bytes = oldest->second.kept->size();
        dropped.push_back(std::move(oldest->second.kept));
        slots_.erase(oldest);
      } else {
        // Only copies that readers hold are left: the slowest reader's goes, and its
        // readers read on from the container.
        std::vector<Held> copies = held_locked(dropped);
        const auto slowest = std::min_element(copies.begin(), copies.end(), [](const Held& a, const Held& b) {
          return a.fastest < b.fastest;
        });
        if (slowest != copies.end()) {
          bytes = slowest->copy->size();
          (void)take_back_copy_locked(*slowest, dropped);
        } else {
          // Then the readers' own copies, the largest first.
          std::shared_ptr<ReaderCopy> largest;
          uint64_t most = 0;
          for (auto it = reader_copies_.begin(); it != reader_copies_.end();) {
            std::shared_ptr<ReaderCopy> r = it->lock();
            if (!r) {
              it = reader_copies_.erase(it);
              continue;
            }
            ++it;
            dropped.push_back(r);  // the last reference may go here: after the lock
            std::lock_guard<std::mutex> held(r->m_);
            if (r->fd_ >= 0 && (!largest || r->written_ > most)) {
              largest = r;
              most = r->written_;
            }
          }
          if (!largest || !largest->take_back()) break;
          bytes = most;
          ++taken_back_;
        }
      }
    }
    given += bytes;
    dropped.clear();
  }
  return given;
}

uint64_t DecodedCache::unheld_bytes() const {
  uint64_t bytes = 0;
  std::lock_guard<std::mutex> lock(core_->m);
  for (const auto& [cpath, slot] : slots_)
    if (slot.kept && slot.kept.use_count() == 1) bytes += slot.kept->size();
  return bytes;
}

uint64_t DecodedCache::disposable_bytes() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->bytes + core_->reader_bytes;
}

void DecodedCache::give_up_idle(std::chrono::steady_clock::duration idle) {
  Dropped dropped;  // removed after the lock
  {
    const auto since = std::chrono::steady_clock::now() - idle;
    std::lock_guard<std::mutex> lock(core_->m);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.kept && it->second.kept.use_count() == 1 && it->second.kept->last_read() <= since) {
        dropped.push_back(std::move(it->second.kept));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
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
  return Figures{decodes_, hits_, core_->bytes, core_->copies, bound_, busy_, taken_back_, core_->reader_copies,
                 core_->reader_bytes};
}

}  // namespace qz7::cloud
