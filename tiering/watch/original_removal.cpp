#include "tiering/watch/original_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/scratch_files.h"
#include "tiering/watch/durable_file.h"

namespace qz7::watch {

namespace {

constexpr std::string_view kStagedTail = ".qz7-removing";

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Same size and modification time: nothing written in between.
bool same_writes(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool same_times(const struct stat& a, const struct stat& b) {
  return same_writes(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_times(a, b);
}

// True when name is a link to the file st describes.
bool names(const std::string& name, const struct stat& st) {
  struct stat now{};
  return ::lstat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw SysError(errno, path);
  sync_dir(parent_dir(path));
}

// Moves from to to when nothing is named to; false when something is.
bool move(const std::string& from, const std::string& to) {
  if (!qz7::rename_no_replace(from, to)) return false;
  sync_dir(parent_dir(to));
  return true;
}

// The bytes of the leased file hashed again through the lease's descriptor: nothing
// when they hash to want, else why the file stays. The lease is looked at before each
// piece, so a process that opens the file for writing meanwhile waits for one piece at
// most (writing). The file must show the identity and times it had when the lease was
// taken, after the hashing too (else changed).
std::optional<Removal> rehash_under(const HeldLease& lease, const Sha256Digest& want) {
  Sha256 h;
  std::vector<char> buf(size_t{1} << 20);
  off_t at = 0;
  while (true) {
    if (!lease.intact()) return Removal::writing;
    const ssize_t n = ::pread(lease.fd(), buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Removal::changed;
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  struct stat after{};
  if (::fstat(lease.fd(), &after) != 0 || !same_file(after, lease.file())) return Removal::changed;
  if (h.digest() != want) return Removal::changed;
  return std::nullopt;
}

// Runs record; an error from it moves the file at name back to back (when given) and
// propagates.
void record_or_move_back(const RecordRemoval& record, const std::string& name, const std::string& back) {
  try {
    record();
  } catch (...) {
    if (!back.empty()) {
      try {
        move(name, back);
      } catch (...) {
      }
    }
    throw;
  }
}

// The file moved from path to a staged name (as st describes it) went from there, or
// another file took that name: changed when it is back at path (another watcher put it
// back), else nothing but its archive holds it now, and its removal is recorded.
Removal left_staged(const std::string& path, const struct stat& st, const RecordRemoval& record) {
  if (names(path, st)) return Removal::changed;
  record();
  return Removal::gone;
}

// The last steps under the lease: the file at name goes while nothing has it open for
// writing, the record written first (an error from it moves the file back to back, when
// given, and propagates). writing when a writer came (the file stays at name); when
// name no longer names the leased file, nothing is touched: changed, or gone when it
// was moved there from back and is not back there either.
Removal remove_alone(HeldLease& lease, const std::string& name, const std::string& back,
                     const RecordRemoval& record) {
  if (!lease.alone()) return Removal::writing;
  if (!names(name, lease.file()))
    return back.empty() ? Removal::changed : left_staged(back, lease.file(), record);
  record_or_move_back(record, name, back);
  // A writer whose open began during the record: the record stays, and the caller
  // records the refusal after it.
  if (!lease.alone()) return Removal::writing;
  remove_file(name);
  return Removal::removed;
}

// What became of the file moved to staged, as moved describes it: nothing while it is
// there as it was; gone when the name is free or names another file; changed when the
// file was written to or changed its status.
std::optional<Removal> moved_since(const std::string& staged, const struct stat& moved) {
  struct stat now{};
  if (::lstat(staged.c_str(), &now) != 0) {
    if (errno == ENOENT) return Removal::gone;
    throw SysError(errno, staged);
  }
  if (now.st_dev != moved.st_dev || now.st_ino != moved.st_ino) return Removal::gone;
  if (!same_times(now, moved)) return Removal::changed;
  return std::nullopt;
}

// A staged file that stays: back under its name (why), or stuck where a new file took
// that name.
Removal move_back(const std::string& staged, const std::string& path, Removal why) {
  return move(staged, path) ? why : Removal::stuck;
}

}  // namespace

std::string staged_path(const std::string& path) {
  const std::string base = base_name(path);
  if (base.size() + 1 + kStagedTail.size() > NAME_MAX) return {};
  return path.substr(0, path.size() - base.size()) + "." + base + std::string(kStagedTail);
}

bool is_staged_name(std::string_view name) {
  return name.size() > 1 + kStagedTail.size() && name.front() == '.' && name.ends_with(kStagedTail);
}

std::string original_of_staged(const std::string& staged) {
  const std::string base = base_name(staged);
  return staged.substr(0, staged.size() - base.size()) + base.substr(1, base.size() - 1 - kStagedTail.size());
}

Removal remove_original(const std::string& path, const FileState& source, const RecordStaging& stage,
                        const RecordRemoval& record, struct stat& moved) {
  const std::string staged = staged_path(path);
  HeldLease lease;
  switch (lease.take(path)) {
    case HeldLease::Got::writing:
      return Removal::writing;
    case HeldLease::Got::held: {
      if (!same_file(lease.file(), source.st)) return Removal::changed;
      // Hashed at its name: a writer that opens it meanwhile finds it there.
      if (const auto stays = rehash_under(lease, source.digest)) return *stays;
      if (staged.empty()) return remove_alone(lease, path, {}, record);
      // From here on an open of the name no longer reaches the file; one that began
      // before is counted as a writer, or waits on the lease.
      stage(lease.file());
      if (!move(path, staged)) return Removal::changed;
      const Removal r = remove_alone(lease, staged, path, record);
      if (r != Removal::writing) return r;
      return move(staged, path) ? Removal::writing : Removal::stuck;
    }
    case HeldLease::Got::none:
      break;
  }
  const FileCheck now = check_file_state(path, source);
  if (now == FileCheck::missing) return Removal::missing;
  if (now != FileCheck::same) return Removal::changed;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Removal::missing;
  if (!same_file(st, source.st)) return Removal::changed;
  if (staged.empty()) {
    // No name to stage it under: a look of its own, right before it goes.
    OpenWriters look;
    const Use use = look.listed(st.st_dev, st.st_ino);
    if (use == Use::writing) return Removal::writing;
    if (use == Use::unknown) return Removal::unknown;
    record();
    remove_file(path);
    return Removal::removed;
  }
  stage(st);
  if (!move(path, staged)) return Removal::changed;
  // A writer may have written between the look above and the move: the file staged
  // must be the one hashed, with its size and modification time (the move changed its
  // status time: the one to hold from here on is taken now).
  if (::lstat(staged.c_str(), &moved) != 0) {
    if (errno != ENOENT) throw SysError(errno, staged);
    return left_staged(path, st, record);
  }
  if (moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) return left_staged(path, st, record);
  if (!same_writes(moved, st)) return move_back(staged, path, Removal::changed);
  return Removal::staged;
}

Removal finish_staged(const std::string& path, const struct stat& moved, OpenWriters& look,
                      const RecordRemoval& record) {
  const std::string staged = staged_path(path);
  auto off = moved_since(staged, moved);
  if (!off) {
    const Use use = look.listed(moved.st_dev, moved.st_ino);
    if (use == Use::writing) return move_back(staged, path, Removal::writing);
    if (use == Use::unknown) return move_back(staged, path, Removal::unknown);
    record_or_move_back(record, staged, path);
    // Written to by a process that had it open before the move and closed it before the
    // look: the record stays, and the caller records the refusal after it.
    off = moved_since(staged, moved);
    if (!off) {
      remove_file(staged);
      return Removal::removed;
    }
    if (*off == Removal::gone) return left_staged(path, moved, [] {});
  } else if (*off == Removal::gone) {
    return left_staged(path, moved, record);
  }
  return move_back(staged, path, Removal::changed);
}

Removal remove_left(const std::string& staged, const Sha256Digest& digest, OpenWriters& look,
                    const RecordRemoval& record) {
  HeldLease lease;
  switch (lease.take(staged)) {
    case HeldLease::Got::writing:
      return Removal::writing;
    case HeldLease::Got::held:
      if (const auto stays = rehash_under(lease, digest)) return *stays;
      return remove_alone(lease, staged, {}, record);
    case HeldLease::Got::none:
      break;
  }
  struct stat st{};
  if (::lstat(staged.c_str(), &st) != 0) return Removal::missing;
  if (!S_ISREG(st.st_mode)) return Removal::changed;
  const Use use = look.listed(st.st_dev, st.st_ino);
  if (use == Use::writing) return Removal::writing;
  if (use == Use::unknown) return Removal::unknown;
  FileState expected;
  expected.st = st;
  expected.digest = digest;
  const FileCheck now = check_file_state(staged, expected);
  if (now == FileCheck::missing) return Removal::missing;
  if (now != FileCheck::same) return Removal::changed;
  record();
  remove_file(staged);
  return Removal::removed;
}

bool restore_staged(const std::string& staged) { return move(staged, original_of_staged(staged)); }

}  // namespace qz7::watch
