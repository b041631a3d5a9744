#include "coldtier/iceberg/cold_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "framework/container/probes.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"

namespace qz7::coldtier {

namespace {

bool inside(const std::string& real, const std::string& real_root) {
  if (real_root == "/") return real.size() > 1 && real.front() == '/';
  return real.size() > real_root.size() + 1 && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

// The regular file at path when its real path lies inside real_root.
std::optional<struct stat> contained_file(const std::string& path, const std::string& real_root) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto real = real_path(path);
  if (!real || !inside(*real, real_root)) return std::nullopt;
  return st;
}

void note_file(Source& s, const struct stat& st);

void add_stat(std::string& out, const struct stat& st) {
  out += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void note_file(Source& s, const struct stat& st) {
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.file_mtime_ns = mtime_ns(st);
}

// How often, and how far apart, the mark of a file being read is tried while a
// give_way holds the file (for the moment of its removal).
constexpr int MARK_TRIES = 200;
constexpr auto MARK_PAUSE = std::chrono::milliseconds(1);

// The mark of a cache file being read: a shared lock of the open file (an open file
// description's own lock, so that descriptors of one process conflict as those of two
// do, and a duplicate keeps it). False when the file has no name any more (given up
// before the mark held). A file system without such locks marks nothing, nor does a
// lock that stays taken (where the file system makes the staged file's own lock one of
// these).
bool mark_read(int fd) {
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  for (int tries = 0; ::fcntl(fd, F_OFD_SETLK, &lock) != 0;) {
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EACCES) || ++tries >= MARK_TRIES) return true;
    std::this_thread::sleep_for(MARK_PAUSE);
  }
  struct stat st{};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// An open file description's write lock of the whole file at path, without waiting:
// the descriptor holding it (-1 when a reader marks the file, or it cannot be opened
// for writing; errno ENOENT when it has gone).
int lock_unread(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) {
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  return fd;  // locked, or on a file system without such locks
}

}  // namespace

bool hold_for_reading(const InputFile& file) { return mark_read(file.fd()); }

std::optional<Source> locate_source(const std::string& root, const std::string& key) {
  // A NUL would cut the name short in every system call below.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const auto real_root = real_path(root);
  if (!real_root) return std::nullopt;
  Source s;
  s.identity = *real_root;
  s.identity += '\0';
  s.identity += key;
  s.identity += '\0';
  const std::string archive = root + "/" + key + ".qz7";
  if (auto st = contained_file(archive, *real_root); st && container::is_table_id(container::file_codec_id(archive))) {
    s.kind = Source::Kind::Archive;
    s.path = archive;
    s.identity += "archive:";
    add_stat(s.identity, *st);
    s.mtime_ns = mtime_ns(*st);
    note_file(s, *st);
    // The sidecar gives the columns their names and types: a new one is a new source.
    struct stat side{};
    s.identity += '\0';
    s.identity += "sidecar:";
    if (::stat((archive + ".schema.json").c_str(), &side) == 0) {
      add_stat(s.identity, side);
      s.mtime_ns = std::max(s.mtime_ns, mtime_ns(side));
    }
    return s;
  }
  const std::string plain = root + "/" + key;
  if (auto st = contained_file(plain, *real_root)) {
    s.kind = Source::Kind::Plain;
    s.path = plain;
    s.identity += "plain:";
    add_stat(s.identity, *st);
    s.mtime_ns = mtime_ns(*st);
    note_file(s, *st);
    return s;
  }
  return std::nullopt;
}

std::shared_ptr<InputFile> open_source(const Source& source) {
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throw SysError(errno, source.path);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw SysError(err, source.path);
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != source.dev ||
      static_cast<uint64_t>(st.st_ino) != source.ino || static_cast<int64_t>(st.st_size) != source.size ||
      mtime_ns(st) != source.file_mtime_ns) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<InputFile>(fd, source.path);
}

std::string cache_file_name(const Source& source) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(source.identity.data(), source.identity.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw Error("SHA-1 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out + ".parquet";
}

CacheDirRefused::CacheDirRefused(std::string p, const std::string& why)
    : Error("refusing cache directory " + p + ": " + why), path(std::move(p)) {}

void prepare_cache_dir(const std::string& dir) {
  // Parents as mkdir -p makes them; the cache directory itself private.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) throw SysError(errno, parent);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw SysError(errno, dir);
  const uid_t me = ::geteuid();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) throw SysError(errno, dir);
  if (S_ISLNK(st.st_mode) && st.st_uid != me) throw CacheDirRefused(dir, "a link owned by another user");
  if (::stat(dir.c_str(), &st) != 0) throw SysError(errno, dir);
  if (!S_ISDIR(st.st_mode)) throw CacheDirRefused(dir, "not a directory");
  if (st.st_uid != me) throw CacheDirRefused(dir, "owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw CacheDirRefused(dir, "writable by group or others");
}

bool is_staged_name(std::string_view name) {
  // ".qz7tmp.<pid>.XXXXXX.<40 hex digits>.parquet.tmp", the scratch name itself (not
  // the temporary file of an atomic writer named after one).
  constexpr std::string_view kTail = ".parquet.tmp";
  constexpr size_t kRandom = 6, kDigest = 40;
  const auto rest = scratch_rest(name);
  if (!rest || !name.ends_with(*rest) || rest->size() != kRandom + 1 + kDigest + kTail.size() ||
      !rest->ends_with(kTail) || (*rest)[kRandom] != '.')
    return false;
  const auto in = [](char c, char low, char high) { return c >= low && c <= high; };
  for (size_t i = 0; i < kRandom; ++i) {
    const char c = (*rest)[i];
    if (!in(c, 'a', 'z') && !in(c, 'A', 'Z') && !in(c, '0', '9')) return false;
  }
  for (size_t i = kRandom + 1; i < kRandom + 1 + kDigest; ++i)
    if (!in((*rest)[i], '0', '9') && !in((*rest)[i], 'a', 'f')) return false;
  return true;
}

StagedFile::StagedFile(DiskCache& cache, const std::string& dir, const std::string& name)
    : cache_(cache), file_(std::in_place, dir, "." + name + ".tmp"), path_(file_->path()), scope_(&called_off_) {}

StagedFile::~StagedFile() {
  file_.reset();
  if (registered_) cache_.let_go(this);
}

DiskCache::DiskCache(std::string dir) : dir_(std::move(dir)) { remove_unlocked_scratch(dir_, &is_staged_name); }

std::optional<std::tuple<uint64_t, uint64_t, int64_t>> DiskCache::folder_stamp() const {
  struct stat st{};
  if (::stat(dir_.c_str(), &st) != 0) return std::nullopt;
  return std::make_tuple(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), mtime_ns(st));
}

void DiskCache::note_locked(const std::string& name, const std::optional<Entry>& entry) {
  if (const auto it = files_.find(name); it != files_.end()) {
    total_ -= static_cast<int64_t>(it->second.size);
    by_age_.erase(Order{it->second.mtime_ns, it->second.seq, name});
    files_.erase(it);
  }
  if (!entry) return;
  files_[name] = *entry;
  by_age_.insert(Order{entry->mtime_ns, entry->seq, name});
  total_ += static_cast<int64_t>(entry->size);
}

void DiskCache::scan_locked() {
  files_.clear();
  by_age_.clear();
  total_ = 0;
  // The folder's time before the listing: a change made while it runs shows next time.
  stamp_ = folder_stamp();
  scanned_ = true;
  own_changes_ = 0;
  if (DIR* d = ::opendir(dir_.c_str())) {
    std::set<std::string> own;
    for (const StagedFile* staged : staging_) own.insert(staged->path_.substr(staged->path_.rfind('/') + 1));
    others_staged_.clear();
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Another process's file being made, unless its maker has gone.
      if (is_staged_name(name) && !own.count(name) && !remove_if_unlocked(dir_, name)) others_staged_.insert(name);
      if (!std::string_view(name).ends_with(".parquet")) continue;
      struct stat st{};
      if (::lstat((dir_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone meanwhile
      note_locked(name, Entry{mtime_ns(st), next_seq_++, static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(d);
  }
  files_at_scan_ = files_.size();
}

void DiskCache::refresh_locked(bool full) {
  if (full || !scanned_ || folder_stamp() != stamp_ || own_changes_ > files_at_scan_) scan_locked();
}

void DiskCache::own_change_locked() {
  ++own_changes_;
  stamp_ = folder_stamp();
}

std::shared_ptr<InputFile> DiskCache::open(const std::string& name) {
  const std::string path = dir_ + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return nullptr;  // none, evicted meanwhile, or a link
    throw SysError(errno, path);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw SysError(err, path);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !mark_read(fd)) {
    ::close(fd);
    return nullptr;
  }
  if (::futimens(fd, nullptr) == 0 && ::fstat(fd, &st) == 0) {
    std::lock_guard held(mu_);
    if (const auto it = files_.find(name); it != files_.end() && scanned_)
      note_locked(name, Entry{mtime_ns(st), next_seq_++, static_cast<uint64_t>(st.st_size)});
  }
  return std::make_shared<InputFile>(fd, path);
}

std::unique_ptr<StagedFile> DiskCache::stage(const std::string& name) {
  // Made under the lock, so that the change of the folder's time it makes is known for
  // this object's own and costs no listing at the next publication.
  std::lock_guard held(mu_);
  const auto before = folder_stamp();
  std::unique_ptr<StagedFile> staged(new StagedFile(*this, dir_, name));
  staging_.insert(staged.get());
  staged->registered_ = true;
  if (scanned_ && before == stamp_) stamp_ = folder_stamp();
  return staged;
}

void DiskCache::let_go(StagedFile* staged) {
  {
    std::lock_guard held(mu_);
    staging_.erase(staged);
  }
  let_go_.notify_all();
}

void DiskCache::call_off_staging(std::chrono::milliseconds wait) {
  std::unique_lock held(mu_);
  const std::set<StagedFile*> called = staging_;
  // Removed again at every wake: a writer that opens its file by name after the
  // removal makes it anew.
  const auto remove = [&] {
    bool left = false;
    for (StagedFile* staged : staging_) {
      if (!called.count(staged) || staged->published_) continue;
      ::unlink(staged->path_.c_str());
      left = true;
    }
    return left;
  };
  for (StagedFile* staged : called) staged->called_off_ = true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (remove()) {
    if (let_go_.wait_until(held, deadline) == std::cv_status::timeout) {
      remove();
      break;
    }
  }
}

void DiskCache::publish(const std::string& name, StagedFile& staged) {
  std::lock_guard held(mu_);
  if (staged.called_off_) throw Cancelled();
  refresh_locked(false);
  const std::string dest = dir_ + "/" + name;
  staged.file().rename_to(dest);
  staged.published_ = true;
  struct stat st{};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    note_locked(name, Entry{mtime_ns(st), next_seq_++, static_cast<uint64_t>(st.st_size)});
  own_change_locked();
}

void DiskCache::publish(const std::string& name, std::string_view data) {
  const std::unique_ptr<StagedFile> staged = stage(name);
  staged->file().write(data);
  publish(name, *staged);
}

int64_t DiskCache::staged_bytes_locked() {
  const auto size_of = [](const std::string& path) -> std::optional<int64_t> {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
  };
  int64_t bytes = 0;
  for (const StagedFile* staged : staging_)
    if (!staged->published_) bytes += size_of(staged->path_).value_or(0);
  for (auto it = others_staged_.begin(); it != others_staged_.end();) {
    if (const auto size = size_of(dir_ + "/" + *it)) {
      bytes += *size;
      ++it;
    } else {
      it = others_staged_.erase(it);  // published or removed since
    }
  }
  return bytes;
}

void DiskCache::evict(int64_t max_bytes, bool full) {
  std::lock_guard held(mu_);
  refresh_locked(full);
  const int64_t staged = staged_bytes_locked();
  if (total_ + staged <= max_bytes) return;
  for (auto it = by_age_.begin(); total_ + staged > max_bytes && it != by_age_.end();) {
    const std::string name = std::get<2>(*it);
    ++it;  // the entry of name may go below; the others stay valid
    if (::unlink((dir_ + "/" + name).c_str()) == 0 || errno == ENOENT) note_locked(name, std::nullopt);
  }
  own_change_locked();
}

std::optional<uint64_t> DiskCache::free_bytes() const {
  struct statvfs fs{};
  if (::statvfs(dir_.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

size_t DiskCache::give_way(uint64_t wanted) {
  std::lock_guard held(mu_);
  refresh_locked(true);
  size_t gone = 0;
  for (auto it = by_age_.begin(); it != by_age_.end();) {
    if (const auto free = free_bytes(); free && *free >= wanted) break;
    const std::string name = std::get<2>(*it);
    ++it;  // the entry of name may go below; the others stay valid
    const std::string path = dir_ + "/" + name;
    const int fd = lock_unread(path);
    if (fd < 0) {
      if (errno == ENOENT) note_locked(name, std::nullopt);
      continue;
    }
    // Removed while locked: a reader that opened it meanwhile finds it gone once the
    // lock is let go (mark_read), and takes it for no file.
    const bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    ::close(fd);
    if (!removed) continue;
    note_locked(name, std::nullopt);
    ++gone;
  }
  own_change_locked();
  return gone;
}

bool DiskCache::room_held() {
  std::lock_guard held(mu_);
  refresh_locked(true);
  if (!staging_.empty() || !others_staged_.empty()) return true;
  for (const auto& [name, entry] : files_) {
    const std::string path = dir_ + "/" + name;
    const int fd = lock_unread(path);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EAGAIN) {
      return true;
    }
  }
  return false;
}

}  // namespace qz7::coldtier
