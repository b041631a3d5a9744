/*
 * Manages an archive run's files on disk: it clears leftovers of stopped runs, chooses a name for
 * a built archive, puts the archive and its sidecar in place, locks the folder and keeps a record
 * file beside the archive. archive_name only looks at the folder and reserves nothing, so
 * PlacedArchive checks the name again and renames without replacing. PlacedArchive and
 * UnrecordedRecord take back their files on destruction unless kept_ is set, and FolderRunLock
 * holds its descriptor for as long as the object lives.
 */
#include "tiering/archiver/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"
#include "tiering/archiver/archive_names.h"

namespace qz7::archiver {

namespace {

constexpr size_t kRandom = 6;  // mkdtemp's XXXXXX

// lstat does not follow links, so a dangling symlink also counts as a taken name.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the files at a and b hold the same bytes (read a piece at a time).
bool same_bytes(const std::string& a, const std::string& b) {
  if (file_size(a) != file_size(b)) return false;
  InputFile fa(a), fb(b);
  std::string pa(1 << 16, '\0'), pb(1 << 16, '\0');
  for (;;) {
    const size_t na = fa.read_some(pa.data(), pa.size());
    size_t nb = 0;
    // A read may return fewer bytes than asked, so b is read until it matches the piece from a; a
    // short read alone is no difference.
    while (nb < na) {
      const size_t got = fb.read_some(pb.data() + nb, na - nb);
      if (got == 0) return false;
      nb += got;
    }
    // a has ended, so b must end here too, even if it grew after the size check.
    if (na == 0) return fb.read_some(pb.data(), 1) == 0;
    if (std::string_view(pa.data(), na) != std::string_view(pb.data(), na)) return false;
  }
}

// An empty dir means the current folder: "t.qz7" becomes "./t.qz7".
std::string joined(const std::string& dir, std::string_view name) {
  return (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
}

}  // namespace

bool is_run_scratch(std::string_view name) {
  const auto rest = scratch_rest(name);
  if (!rest || !rest->starts_with(kRunScratchMark)) return false;
  const std::string_view random = rest->substr(kRunScratchMark.size());
  return random.size() == kRandom && std::all_of(random.begin(), random.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::vector<std::string> remove_stopped_runs(const std::string& dir) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  // Names are collected first and removed afterwards, so the folder does not change while readdir
  // walks it. A folder that cannot be opened adds no names and raises no error here.
  std::vector<std::string> names, removed;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (is_run_scratch(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names)
    if (remove_if_unlocked(folder, name)) removed.push_back(joined(dir, name));
  for (std::string& path : remove_dead_temporaries(folder)) removed.push_back(std::move(path));
  return removed;
}

// The range stamp is tried first, then the stamp that also takes the content hash. A name held by
// identical bytes is accepted, so repeating a run with the same result reuses its name.
std::string archive_name(const std::string& dir, const std::string& built, std::string_view table,
                         std::string_view low, std::string_view high, std::string_view sha256_hex) {
  const std::string prefix = std::string(table) + "__";
  for (const std::string& stamp : {range_stamp(table, low, high), content_stamp(table, low, high, sha256_hex)}) {
    const std::string name = prefix + stamp + ".qz7";
    const std::string path = joined(dir, name);
    if (!exists(path) || same_bytes(path, built)) return name;
  }
  throw std::runtime_error("the archive names of this range are held by other files: " + prefix +
                           range_stamp(table, low, high) + ".qz7");
}

PlacedArchive::PlacedArchive(const std::string& dir, const std::string& name, const std::string& built,
                             std::string_view sidecar)
    : path_(joined(dir, name)), sidecar_(path_ + ".schema.json") {
  const bool held = exists(path_);
  if (held && !same_bytes(path_, built)) throw std::runtime_error("another archive took the name meanwhile: " + path_);
  // The sidecar is written before the rename, so a newly placed archive does not appear without
  // it.
  write_file_atomic(sidecar_, sidecar);
  if (!held) {
    placed_ = rename_no_replace(built, path_);
    // The name can be taken between the check above and the rename. Identical bytes are accepted,
    // but placed_ stays false.
    if (!placed_ && !same_bytes(path_, built))
      throw std::runtime_error("another archive took the name meanwhile: " + path_);
  }
  sync_parent_folder(path_);
}

PlacedArchive::~PlacedArchive() {
  // An archive that was already there is not this object's to remove, nor is its sidecar.
  if (kept_ || !placed_) return;
  ::unlink(path_.c_str());
  ::unlink(sidecar_.c_str());
}

// The lock sits on the folder's own descriptor, so no lock file is needed, and LOCK_NB makes a
// busy folder return at once with held_ false.
FolderRunLock::FolderRunLock(const std::string& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, dir);
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
  } else if (errno == EWOULDBLOCK) {
    held_ = false;
  } else if (locks_refused(errno)) {
    refused_ = true;
  } else {
    // close may overwrite errno, so it is saved first. A throwing constructor runs no destructor,
    // hence the close here.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw SysError(err, dir);
  }
}

FolderRunLock::~FolderRunLock() {
  if (fd_ >= 0) ::close(fd_);
}

// True means there is nothing left to wait for, not that the lock is held: a refused lock also
// returns true. False, for a busy folder or an interrupted call, means the caller can ask again.
bool FolderRunLock::try_again() {
  if (held_ || refused_) return true;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return true;
  }
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  if (locks_refused(errno)) {
    refused_ = true;
    return true;
  }
  throw SysError(errno, "archive folder lock");
}

UnrecordedRecord::UnrecordedRecord(const std::string& dir, const std::string& name, std::string_view record,
                                   bool pending)
    : path_(joined(dir, name) + std::string(pending ? kPendingSuffix : kUnrecordedSuffix)) {
  write_file_atomic(path_, record);
  sync_parent_folder(path_);
}

UnrecordedRecord::~UnrecordedRecord() {
  if (kept_) return;
  if (::unlink(path_.c_str()) == 0) {
    // An exception leaving a destructor would end the process, so a failed sync is swallowed.
    try {
      sync_parent_folder(path_);
    } catch (...) {
    }
  }
}

// Only the suffix changes, from pending to unrecorded. A record without the pending suffix is left
// alone, so a second call does nothing.
void UnrecordedRecord::committed() {
  const std::string suffix(kPendingSuffix);
  if (!path_.ends_with(suffix)) return;
  const std::string to = path_.substr(0, path_.size() - suffix.size()) + std::string(kUnrecordedSuffix);
  if (::rename(path_.c_str(), to.c_str()) != 0) throw SysError(errno, path_);
  // path_ follows the rename before the sync, so if the sync throws, the destructor still looks
  // for the file under its new name.
  path_ = to;
  sync_parent_folder(path_);
}

}  // namespace qz7::archiver
