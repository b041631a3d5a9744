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

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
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

// The last steps under the lease: the file at name goes while nothing has it open for
// writing, the record written first (an error from it moves the file back to back, when
// given, and propagates). writing when a writer came (the file stays at name);
// changed when name no longer names the leased file (nothing is touched).
Removal remove_alone(HeldLease& lease, const std::string& name, const std::string& back,
                     const RecordRemoval& record) {
  if (!lease.alone()) return Removal::writing;
  if (!names(name, lease.file())) return Removal::changed;
  record_or_move_back(record, name, back);
  // A writer whose open began during the record: the record stays, and the caller
  // records the refusal after it.
  if (!lease.alone()) return Removal::writing;
  remove_file(name);
  return Removal::removed;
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

Removal remove_original(const std::string& path, const FileState& source, const RecordRemoval& record) {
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
  if (!move(path, staged)) return Removal::changed;
  return Removal::staged;
}

Removal finish_staged(const std::string& path, Use use, const RecordRemoval& record) {
  const std::string staged = staged_path(path);
  if (use == Use::closed) {
    record_or_move_back(record, staged, path);
    remove_file(staged);
    return Removal::removed;
  }
  if (!move(staged, path)) return Removal::stuck;
  return use == Use::writing ? Removal::writing : Removal::unknown;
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
