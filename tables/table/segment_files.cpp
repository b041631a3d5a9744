#include "tables/table/segment_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"
#include "framework/support/sha256.h"
#include "tables/table/segment_names.h"

namespace qz7::table {

namespace {

constexpr size_t kBlock = 1 << 20;

// A descriptor opened for reading (a folder fails with EISDIR), closed on scope exit.
class ReadFd {
 public:
  explicit ReadFd(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw SysError(errno, path);
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      const int err = errno;
      ::close(fd_);
      throw SysError(err, path);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      throw SysError(EISDIR, path);
    }
  }
  ~ReadFd() { ::close(fd_); }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;

  // Fills buf from the read position; the count read, 0 at the end.
  size_t read(char* buf, size_t n) {
    while (true) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw SysError(errno, path_);
    }
  }
  // Reads until buf holds n bytes or the file ends; the count read.
  size_t read_full(char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      const size_t got = read(buf + have, n - have);
      if (got == 0) break;
      have += got;
    }
    return have;
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

uint64_t count_lines(const std::string& path) {
  ReadFd in(path);
  std::vector<char> buf(kBlock);
  uint64_t lines = 0;
  char last = '\n';
  while (const size_t n = in.read(buf.data(), buf.size())) {
    const char* p = buf.data();
    const char* end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
      ++lines;
      ++p;
    }
    last = buf[n - 1];
  }
  return lines + (last != '\n' ? 1 : 0);
}

BatchRecords batch_records(const std::string& path, const qcolumnar::LineRanges& batch_ends) {
  ReadFd in(path);
  std::vector<char> buf(kBlock);
  BatchRecords out;
  qcolumnar::RecordFollower records(kSegmentDelimiter);
  qcolumnar::LineRangeCursor ends(batch_ends);
  bool began_open = false;  // the line being read began inside a record
  auto end_line = [&] {
    const bool open = records.end_line();
    out.joined = out.joined || (began_open && !open && !records.broke());
    if (ends.covers(out.lines++)) records.reset();
    began_open = records.open();
  };
  bool pending = false;  // bytes of a line without its line feed yet
  while (const size_t n = in.read(buf.data(), buf.size())) {
    const std::string_view block(buf.data(), n);
    for (size_t from = 0; from < n;) {
      const size_t nl = block.find('\n', from);
      records.feed(block.substr(from, (nl == std::string_view::npos ? n : nl) - from));
      if (nl == std::string_view::npos) {
        pending = true;
        break;
      }
      pending = false;
      end_line();
      from = nl + 1;
    }
  }
  if (pending) end_line();
  out.open_at_end = records.open();
  return out;
}

SegmentDigest segment_digest(const std::string& path) {
  const FileDigest d = sha256_of_file(path);
  return {d.size, digest_hex(d.digest)};
}

namespace {

// The size and digest of what f holds from its read position on.
SegmentDigest digest_rest(ReadFd& f) {
  Sha256 hash;
  std::vector<char> buf(kBlock);
  uint64_t size = 0;
  while (const size_t n = f.read(buf.data(), buf.size())) {
    hash.update(std::string_view(buf.data(), n));
    size += n;
  }
  return {size, digest_hex(hash.digest())};
}

FileIdentity identity_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

// The state of the open file fd; SysError naming path when it cannot be had.
FileIdentity identity_of_fd(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw SysError(errno, path);
  return identity_of(st);
}

// The size and digest of the whole file, read by position (the read position stays).
SegmentDigest digest_whole(const InputFile& f) {
  Sha256 hash;
  std::string buf;
  uint64_t size = 0;
  while (true) {
    f.read_at(size, kBlock, buf);
    if (buf.empty()) break;
    hash.update(buf);
    size += buf.size();
  }
  return {size, digest_hex(hash.digest())};
}

// identified_digest of the open file f, whose name is path.
SegmentDigest remembered_digest(const InputFile& f, const std::string& path, FileIdentity& id) {
  // Bounded: a process that reads many tables forgets and hashes again.
  constexpr size_t kRemembered = 4096;
  static std::mutex mutex;
  static std::map<FileIdentity, std::string> known;
  id = identity_of_fd(f.fd(), path);
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (auto it = known.find(id); it != known.end()) return {id.size, it->second};
  }
  const SegmentDigest digest = digest_whole(f);
  struct stat after{};
  // A file written while it was read is not remembered.
  if (::fstat(f.fd(), &after) == 0 && identity_of(after) == id && digest.size == id.size) {
    std::lock_guard<std::mutex> hold(mutex);
    if (known.size() >= kRemembered) known.clear();
    known[id] = digest.sha256;
  }
  return digest;
}

}  // namespace

SegmentDigest identified_digest(const std::string& path) {
  const InputFile f(path);
  FileIdentity id{};
  return remembered_digest(f, path, id);
}

OpenedSegment::OpenedSegment(const std::string& path) : path_(path), file_(path) {}

SegmentDigest OpenedSegment::digest() { return digest_ = remembered_digest(file_, path_, hashed_); }

bool OpenedSegment::unchanged() const {
  if (identity_of_fd(file_.fd(), path_) == hashed_) return true;
  const SegmentDigest again = digest_whole(file_);
  return again.size == digest_.size && again.sha256 == digest_.sha256;
}

SegmentDigest copy_hashed(const std::string& from, const std::string& to) {
  ReadFd in(from);
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) throw SysError(errno, to);
  Sha256 hash;
  std::vector<char> buf(kBlock);
  uint64_t size = 0;
  try {
    while (const size_t n = in.read(buf.data(), buf.size())) {
      const std::string_view piece(buf.data(), n);
      hash.update(piece);
      write_all(out, piece, to);
      size += n;
    }
  } catch (...) {
    ::close(out);
    throw;
  }
  if (::close(out) != 0) throw SysError(errno, to);
  return {size, digest_hex(hash.digest())};
}

SealedFile seal_file(const std::string& path) {
  ReadFd f(path);
  if (::fsync(f.fd()) != 0) throw SysError(errno, path);
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) throw SysError(errno, path);
  SealedFile sealed;
  sealed.digest = digest_rest(f);
  sealed.device = st.st_dev;
  sealed.inode = st.st_ino;
  sealed.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return sealed;
}

bool still_sealed(const std::string& path, const SealedFile& sealed) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return S_ISREG(st.st_mode) && st.st_dev == sealed.device && st.st_ino == sealed.inode &&
         static_cast<uint64_t>(st.st_size) == sealed.digest.size && mtime == sealed.mtime_ns;
}

void replace_durably(const std::string& dest, std::string_view text) {
  const std::string tmp = dest + ".tmp";
  // O_NOFOLLOW: a link planted at the fixed temporary name is refused (ELOOP), never
  // followed to overwrite its target.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw SysError(errno, tmp);
  try {
    write_all(fd, text, tmp);
    if (::fsync(fd) != 0) throw SysError(errno, tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw SysError(errno, tmp);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) throw SysError(errno, dest);
  sync_parent_folder(dest);
}

void BatchJoiner::append_file(const std::string& path) {
  ReadFd in(path);
  std::vector<char> buf(kBlock);
  bool first = true;
  while (const size_t n = in.read(buf.data(), buf.size())) {
    if (first && !ends_with_newline_) out_.write("\n");
    first = false;
    out_.write(std::string_view(buf.data(), n));
    ends_with_newline_ = buf[n - 1] == '\n';
  }
}

bool same_bytes(const std::string& a, const std::string& b) {
  ReadFd fa(a), fb(b);
  std::vector<char> ba(kBlock), bb(kBlock);
  while (true) {
    const size_t na = fa.read_full(ba.data(), ba.size());
    const size_t nb = fb.read_full(bb.data(), bb.size());
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na < ba.size()) return true;
  }
}

PendingBatch::~PendingBatch() {
  if (fd_ >= 0) ::close(fd_);
}

void PendingBatch::append(std::string_view bytes) {
  const off_t before = ::lseek(fd_, 0, SEEK_END);
  if (before < 0) throw SysError(errno, path_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // No torn line for the next writer to store.
      if (::ftruncate(fd_, before) == 0) ::lseek(fd_, before, SEEK_SET);
      throw SysError(err, path_);
    }
    done += static_cast<size_t>(n);
  }
}

PendingBatch write_pending_batch(const std::string& dir, std::string_view bytes) {
  constexpr std::string_view kTail = ".batch";
  LockedScratch made(dir, kTail);
  OwnedScratch& scratch = made.file();
  // The scratch name's random part becomes the batch's tag.
  const std::string from = scratch.path();
  const size_t start = from.rfind('/') + 1 + owned_scratch_prefix().size();
  const std::string tag = from.substr(start, from.size() - start - kTail.size());
  // Named before it holds a byte, and locked from its creation to the end of its
  // writer: a writer stopped at any point leaves its lines in a batch that the table's
  // next writer stores, never under a scratch name that a clean-up removes.
  PendingBatch batch(dir + "/" + BatchName{batch_stem(tag), {}}.file_name(), made.release_lock());
  scratch.close();
  if (!rename_no_replace(from, batch.path_)) throw SysError(EEXIST, batch.path_);
  try {
    sync_parent_folder(batch.path_);
    batch.append(bytes);
    if (::fsync(batch.fd_) != 0) throw SysError(errno, batch.path_);
  } catch (...) {
    remove_quietly(batch.path_);  // still this writer's: nobody else took it
    throw;
  }
  return batch;
}

BatchEnd batch_end(const std::string& path) {
  const std::string bytes = read_file(path);
  if (bytes.empty() || bytes.back() == '\n') return BatchEnd::complete;
  return bytes.find('\n') == std::string::npos ? BatchEnd::torn_only : BatchEnd::torn_after_lines;
}

namespace {

// The tail batch of a batch: its stem with a "~" added, or taken off when it has one
// (a tail batch adopted by a writer that stopped again in a line).
BatchName tail_batch_of(const BatchName& name) {
  BatchName tail{name.stem, {}};
  if (tail.stem.ends_with('~'))
    tail.stem.pop_back();
  else
    tail.stem += '~';
  return tail;
}

}  // namespace

std::string split_torn_tail(const std::string& dir, const BatchName& name) {
  const std::string path = dir + "/" + name.file_name();
  const std::string bytes = read_file(path);
  const size_t cut = bytes.rfind('\n') + 1;
  const std::string_view tail = std::string_view(bytes).substr(cut);
  const std::string tail_path = dir + "/" + tail_batch_of(name).file_name();
  {
    OwnedScratch scratch(dir, ".batch");
    scratch.write(tail);
    if (::fsync(scratch.fd()) != 0) throw SysError(errno, scratch.path());
    scratch.close();
    if (!rename_no_replace(scratch.path(), tail_path)) {
      // A split stopped after its tail batch was written: the same bytes are there.
      std::string there;
      try {
        there = read_file(tail_path);
      } catch (const SysError&) {
        throw SysError(EEXIST, tail_path);
      }
      if (there != tail) throw SysError(EEXIST, tail_path);
    }
  }
  sync_parent_folder(tail_path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SysError(errno, path);
  const bool cut_back = ::ftruncate(fd, static_cast<off_t>(cut)) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!cut_back) throw SysError(err, path);
  return tail_path;
}

std::vector<PendingBatch> adopt_torn_lines(const std::string& dir) {
  struct Found {
    int64_t mtime_ns;
    std::string path;
  };
  std::vector<Found> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::optional<BatchName> name = parse_batch_name(e->d_name);
      if (!name || !name->segment.empty()) continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found.push_back({static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, path});
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
  });
  std::vector<PendingBatch> adopted;
  for (const Found& f : found) {
    const int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    PendingBatch batch(f.path, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer runs, or another took it
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(f.path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
      continue;  // sealed and removed meanwhile
    try {
      if (batch_end(f.path) != BatchEnd::torn_only) continue;
    } catch (const SysError&) {
      continue;
    }
    adopted.push_back(std::move(batch));
  }
  return adopted;
}

std::vector<std::string> unclaimed_segment_files(const std::string& dir) {
  std::vector<std::string> segments;
  std::set<std::string> claimed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return segments;
  while (const dirent* e = ::readdir(d)) {
    if (is_segment_file_name(e->d_name)) segments.emplace_back(e->d_name);
    if (const std::optional<BatchName> batch = parse_batch_name(e->d_name); batch && !batch->segment.empty())
      claimed.insert(batch->segment);
  }
  ::closedir(d);
  std::erase_if(segments, [&claimed](const std::string& name) { return claimed.count(name) > 0; });
  std::sort(segments.begin(), segments.end());
  return segments;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qz7::table
