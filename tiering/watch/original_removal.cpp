#include "tiering/watch/original_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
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

Removal remove_original(const std::string& path, const FileState& source) {
  const FileCheck now = check_file_state(path, source);
  if (now == FileCheck::missing) return Removal::missing;
  if (now != FileCheck::same) return Removal::changed;
  const std::string staged = staged_path(path);

  HeldLease lease;
  switch (lease.take(path)) {
    case HeldLease::Got::writing:
      return Removal::writing;
    case HeldLease::Got::held: {
      // Under the lease a write needs an open that breaks it: the file is the one just
      // hashed when it still shows the same identity and times.
      if (!same_file(lease.file(), source.st)) return Removal::changed;
      if (staged.empty()) {
        remove_file(path);
        return Removal::removed;
      }
      if (!move(path, staged)) return Removal::changed;
      // A process that opened the file by its name before it moved waits on the lease:
      // the file goes back to it.
      if (!lease.intact()) return move(staged, path) ? Removal::writing : Removal::stuck;
      remove_file(staged);
      return Removal::removed;
    }
    case HeldLease::Got::none:
      break;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Removal::missing;
  if (!same_file(st, source.st)) return Removal::changed;
  if (staged.empty()) {
    // No name to stage it under: a look of its own, right before it goes.
    OpenWriters look;
    const Use use = look.listed(st.st_dev, st.st_ino);
    if (use == Use::writing) return Removal::writing;
    if (use == Use::unknown) return Removal::unknown;
    remove_file(path);
    return Removal::removed;
  }
  if (!move(path, staged)) return Removal::changed;
  return Removal::staged;
}

Removal finish_staged(const std::string& path, Use use) {
  const std::string staged = staged_path(path);
  if (use == Use::closed) {
    remove_file(staged);
    return Removal::removed;
  }
  if (!move(staged, path)) return Removal::stuck;
  return use == Use::writing ? Removal::writing : Removal::unknown;
}

bool restore_staged(const std::string& staged) { return move(staged, original_of_staged(staged)); }

}  // namespace qz7::watch
