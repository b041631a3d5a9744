#include "services/cloud/store_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <system_error>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/support/file_io.h"
#include "framework/support/sha256.h"

namespace qz7::cloud {
namespace {

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool inside(const std::string& real, const std::string& root_real) {
  if (root_real == "/") return true;
  return real == root_real || (real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
                               real[root_real.size()] == '/');
}

// A fresh name in folder: ".qz7put-" and 16 random hex digits, then ".tmp".
std::string temp_name(const std::string& folder) {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, folder);
    }
    got += static_cast<size_t>(n);
  }
  char hex[17];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return folder + "/.qz7put-" + hex + ".tmp";
}

// Creates a new file of that kind of name in folder; returns its descriptor.
int create_temp(const std::string& folder, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temp_name(folder);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw SysError(errno, name);
  }
  throw SysError(EEXIST, folder);
}

// Removes a temporary file unless it was renamed into place.
struct TempName {
  std::string path;
  bool placed = false;
  ~TempName() {
    if (!path.empty() && !placed) ::unlink(path.c_str());
  }
};

void sync_and_close(int fd, const std::string& name) {
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw SysError(err, name);
  }
  if (::close(fd) != 0) throw SysError(errno, name);
}

// Makes the entries of folder (names created, renamed or removed in it) durable.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, folder);
  sync_and_close(fd, folder);
}

void copy_into(const std::string& src, int out, const std::string& name) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw SysError(errno, src);
  std::string buf(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(in);
      throw SysError(err, src);
    }
    if (n == 0) break;
    try {
      write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)), name);
    } catch (...) {
      ::close(in);
      throw;
    }
  }
  ::close(in);
}

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Makes dest, a new name, a second link to the file at src, or, where the file system
// has no links, a copy with the same mode and times. False when there is no file at
// src. Throws SysError (EEXIST when dest exists).
bool link_or_copy(const std::string& src, const std::string& dest) {
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw SysError(errno, src);
  }
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), 0) == 0) return true;
  const int err = errno;
  if (err == EEXIST || !S_ISREG(st.st_mode)) throw SysError(err, dest);
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SysError(errno, dest);
  TempName made{dest};
  try {
    copy_into(src, fd, dest);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(fd, st.st_mode & 07777) != 0 || ::futimens(fd, times) != 0) throw SysError(errno, dest);
  } catch (...) {
    ::close(fd);
    throw;
  }
  sync_and_close(fd, dest);
  made.placed = true;
  return true;
}

// Keeps the file at dest (if any) under a new temporary name in folder (link_or_copy).
// False when there is no file at dest; a folder at dest fails with EISDIR.
bool keep_old_file(const std::string& dest, const std::string& folder, TempName& kept) {
  struct stat st{};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw SysError(EISDIR, dest);
  for (int attempt = 0;; ++attempt) {
    kept.path = temp_name(folder);
    try {
      if (link_or_copy(dest, kept.path)) return true;
      kept.path.clear();
      return false;
    } catch (const SysError& e) {
      kept.path.clear();
      if (e.err != EEXIST || attempt >= 100) throw;
    }
  }
}

std::string work_root(const std::string& root) {
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(WORK_FOLDER);
  return out;
}

}  // namespace

std::string normalize_absolute(std::string_view path) {
  const bool two = path.size() >= 2 && path[0] == '/' && path[1] == '/' && (path.size() == 2 || path[2] != '/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // vanishes
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = two ? "//" : "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string folder_name(std::string_view segment) {
  std::string out(segment);
  if (ends_with(segment, QZ7_SUFFIX) || ends_with(segment, META_SUFFIX) || ends_with(segment, ":")) out += ':';
  return out;
}

std::string key_segment(std::string_view folder) {
  if (ends_with(folder, ":")) folder.remove_suffix(1);
  return std::string(folder);
}

std::string object_path(const std::string& root, const std::string& root_real, std::string_view key,
                        std::string_view suffix) {
  size_t b = 0, e = key.size();
  while (b < e && key[b] == '/') ++b;
  while (e > b && key[e - 1] == '/') --e;
  // A key that ends with one "/" and does not begin with one names the object of its
  // folder itself (a folder marker, as S3 clients write it): the file of an empty last
  // segment, the suffix alone inside the folder.
  const bool marker = b == 0 && e > b && e + 1 == key.size();
  key = key.substr(b, e - b + (marker ? 1 : 0));
  if (key.empty()) throw InvalidKey();
  for (size_t i = 0; i <= key.size();) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (key.substr(i, j - i) == "..") throw InvalidKey();
    i = j + 1;
  }
  for (char c : key)
    if (c == '\\' || c == '\0') throw InvalidKey();
  if (key.substr(0, key.find('/')) == WORK_FOLDER) throw ReservedKey();

  std::string joined = root;
  if (joined.empty() || joined.back() != '/') joined += '/';
  // Each folder segment under the name that holds it; the last segment names files.
  for (size_t i = 0;;) {
    const size_t j = key.find('/', i);
    if (j == std::string_view::npos) {
      joined.append(key.substr(i));
      break;
    }
    const std::string_view segment = key.substr(i, j - i);
    std::string folder = folder_name(segment);
    // A folder of keys stored under its own name before folder names were escaped.
    if (folder.size() != segment.size() && !ends_with(segment, ":") && !exists(joined + folder) &&
        is_folder(joined + std::string(segment)))
      folder = segment;
    joined += folder;
    joined += '/';
    i = j + 1;
  }
  joined.append(suffix);
  std::string path = normalize_absolute(joined);

  // Containment, lexically (the key cannot climb, but the rule is the store's) ...
  const std::string& lexical_root = root;
  if (!(lexical_root == "/" || path.compare(0, lexical_root.size(), lexical_root) == 0)) throw InvalidKey();
  // ... and through the links of the folders that exist.
  std::string folder = parent_of(path);
  while (true) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) throw InvalidKey();
    if (folder == "/" || folder == "//") break;
    folder = parent_of(folder);
  }
  const auto real = real_path(folder);
  if (!real || !inside(*real, root_real)) throw InvalidKey();
  return path;
}

void check_writable_key(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    if (is_control(key[i])) throw InvalidKey();
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
    if (i + 2 < key.size() && static_cast<unsigned char>(key[i]) == 0xEF &&
        static_cast<unsigned char>(key[i + 1]) == 0xBF && (static_cast<unsigned char>(key[i + 2]) & 0xFE) == 0xBE)
      throw InvalidKey();
  }
}

bool aliases_another_key(std::string_view key) {
  if (key.empty() || key.front() == '/') return true;
  // One "/" at the end names the folder's own object (a folder marker).
  if (key.back() == '/') key.remove_suffix(1);
  if (key.empty() || key.back() == '/') return true;
  for (size_t i = 0; i <= key.size();) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    const std::string_view segment = key.substr(i, j - i);
    if (segment.empty() || segment == ".") return true;
    i = j + 1;
  }
  return false;
}

void check_name_lengths(const std::string& root, const std::string& path) {
  long limit = ::pathconf(root.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  const size_t from = root == "/" ? 0 : root.size();
  std::string_view rest = std::string_view(path).substr(std::min(from, path.size()));
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.size() > static_cast<size_t>(limit)) throw KeyTooLong();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

namespace {

// Calls file(folder, key_rel, name) for every entry under root that is not a folder,
// as walk_keys describes the walk; key_rel is the beginning of the keys the folder holds.
template <class OnFile>
void walk_store(const std::string& root, OnFile&& file) {
  // Folders to visit: their paths relative to root ("" is root itself) and the keys'
  // beginnings they hold.
  std::vector<std::pair<std::string, std::string>> pending{{std::string(), std::string()}};
  while (!pending.empty()) {
    const auto [rel, key_rel] = std::move(pending.back());
    pending.pop_back();
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* ent = ::readdir(d)) {
      const std::string_view name(ent->d_name);
      if (name == "." || name == ".." || (rel.empty() && name == WORK_FOLDER)) continue;
      const std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      bool is_dir = ent->d_type == DT_DIR, is_link = ent->d_type == DT_LNK;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat((dir + "/" + std::string(name)).c_str(), &st) == 0) {
          is_dir = S_ISDIR(st.st_mode);
          is_link = S_ISLNK(st.st_mode);
        }
      }
      if (is_link) {
        // A link to a folder counts as a folder (never entered); any other link,
        // a dangling one too, as an entry.
        struct stat st{};
        is_dir = ::stat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) continue;
      }
      if (is_dir) {
        pending.emplace_back(child_rel, key_rel + key_segment(name) + "/");
        continue;
      }
      file(dir, key_rel, name);
    }
    ::closedir(d);
  }
}

bool is_leftover(std::string_view name) {
  return name.substr(0, 8) == ".qz7put-" && ends_with(name, ".tmp");
}

// The leftovers in folder; sorted, so that recovery goes the same way every time.
std::vector<std::string> leftovers_in(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* ent = ::readdir(d))
      if (is_leftover(ent->d_name)) out.push_back(folder + "/" + ent->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The text of a leftover when it may be a sidecar: a small regular file that begins
// with "{" (a container never does).
std::optional<std::string> sidecar_text(const std::string& path) {
  const auto id = regular_file(path);
  if (!id || id->size == 0 || id->size > (uint64_t{1} << 20)) return std::nullopt;
  try {
    std::string text = read_file_nofollow(path);
    if (!text.empty() && text[0] == '{') return text;
  } catch (const SysError&) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> walk_keys(const std::string& root) {
  std::vector<std::string> keys;
  walk_store(root, [&](const std::string&, const std::string& key_rel, std::string_view name) {
    if (ends_with(name, QZ7_SUFFIX))
      keys.push_back(key_rel + std::string(name.substr(0, name.size() - QZ7_SUFFIX.size())));
  });
  return keys;
}

void recover_interrupted_writes(const std::string& root,
                                const std::function<std::string(const std::string& sidecar)>& sidecar_path) {
  std::vector<std::string> folders;
  walk_store(root, [&](const std::string& dir, const std::string&, std::string_view name) {
    if (is_leftover(name) && (folders.empty() || folders.back() != dir)) folders.push_back(dir);
  });
  for (const std::string& folder : folders) {
    // Writers hold this lock while their temporary files exist: what is seen under it
    // was left by a write that never finished.
    FolderLock writers(folder, FolderLock::Mode::exclusive);
    if (!writers.held()) continue;
    for (const std::string& path : leftovers_in(folder)) {
      // The sidecar of a write that stopped between its two renames: its container is
      // in place, and the sidecar there is not that container's own.
      bool placed = false;
      if (const auto text = sidecar_text(path)) {
        const std::optional<std::string> digest = json_plain_member(*text, "sha256");
        const std::string target = digest ? sidecar_path(*text) : std::string();
        if (!target.empty() && parent_of(target) == folder && ends_with(target, META_SUFFIX)) {
          const std::string container =
              target.substr(0, target.size() - META_SUFFIX.size()) + std::string(QZ7_SUFFIX);
          std::optional<std::string> current;
          try {
            current = read_file_nofollow(target);
          } catch (const SysError&) {
          }
          const std::optional<std::string> in_place = container_digest(container);
          const bool own = current && json_plain_member(*current, "sha256") == in_place;
          if (in_place == digest && !own) placed = ::rename(path.c_str(), target.c_str()) == 0;
        }
      }
      if (!placed) ::unlink(path.c_str());
    }
    try {
      sync_folder(folder);
    } catch (const SysError&) {
    }
  }
}

std::optional<FileIdentity> regular_file(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

namespace {

// make_folders; the folders it created are appended to made, deepest last.
void make_folders_into(const std::string& folder, std::vector<std::string>& made) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw SysError(EEXIST, folder);
  }
  const std::string parent = parent_of(folder);
  if (parent != folder) make_folders_into(parent, made);
  if (::mkdir(folder.c_str(), 0777) == 0) made.push_back(folder);
  else if (errno != EEXIST) throw SysError(errno, folder);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw SysError(EEXIST, folder);
}

}  // namespace

void make_folders(const std::string& folder) {
  std::vector<std::string> made;
  make_folders_into(folder, made);
  // Each new folder's entry in its parent, so that what is placed in it stays reachable.
  for (const std::string& f : made) sync_folder(parent_of(f));
}

namespace {

// A new temporary file in folder (create_temp), filled by fill(descriptor) and synced;
// tmp names it.
template <class Fill>
void fill_temp(const std::string& folder, TempName& tmp, Fill&& fill) {
  const int fd = create_temp(folder, tmp.path);
  try {
    fill(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  sync_and_close(fd, tmp.path);
}

// Moves the file src to a new temporary name in folder (a rename, or a copy when it lies
// on another file system), its bytes on disk; tmp names it.
void move_into_folder(const std::string& src, const std::string& folder, TempName& tmp) {
  bool moved = false;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    tmp.path = temp_name(folder);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, tmp.path.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
      break;
    }
    const int err = errno;
    tmp.path.clear();
    if (err == EEXIST) continue;
    if (err != EXDEV) throw SysError(err, folder);
    break;
  }
  if (moved) {
    const int fd = ::open(tmp.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw SysError(errno, tmp.path);
    sync_and_close(fd, tmp.path);
    return;
  }
  // Another file system: a copy under the temporary name.
  fill_temp(folder, tmp, [&](int fd) { copy_into(src, fd, tmp.path); });
}

// Writes data to a new temporary file in folder (created with the mode a plain open()
// gives a new file), on disk; tmp names it.
void write_into_folder(std::string_view data, const std::string& folder, TempName& tmp) {
  fill_temp(folder, tmp, [&](int fd) { write_all(fd, data, tmp.path); });
}

void refuse_folder_at(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
}

}  // namespace

void place_object(const std::string& container, const std::string& dest, std::string_view sidecar,
                  const std::string& meta_dest) {
  const std::string folder = parent_of(dest);
  refuse_folder_at(meta_dest);
  TempName old, box, side;
  const bool had_old = keep_old_file(dest, folder, old);
  // Both new files complete, on disk and named in the folder before either takes its
  // place: a crash after the container's rename leaves the sidecar to the start-up
  // recovery (recover_interrupted_writes), one before it leaves the old version.
  move_into_folder(container, folder, box);
  try {
    write_into_folder(sidecar, folder, side);
    sync_folder(folder);
    if (::rename(box.path.c_str(), dest.c_str()) != 0) throw SysError(errno, dest);
  } catch (...) {
    // The container goes back where it came from, so that the caller can try again
    // (after making room); a copy from another file system is only removed.
    if (::rename(box.path.c_str(), container.c_str()) == 0) box.placed = true;
    throw;
  }
  box.placed = true;
  if (::rename(side.path.c_str(), meta_dest.c_str()) != 0) {
    const int err = errno;
    if (!had_old) {
      ::unlink(dest.c_str());
    } else {
      // Back in place; should even that fail, the old file stays under its temporary
      // name rather than be lost.
      (void)::rename(old.path.c_str(), dest.c_str());
      old.placed = true;
    }
    try {
      sync_folder(folder);
    } catch (const SysError&) {
    }
    throw SysError(err, meta_dest);
  }
  side.placed = true;
  // The old file's second name goes before the last sync, so the folder is on disk as
  // the answer leaves it.
  if (had_old && ::unlink(old.path.c_str()) == 0) old.placed = true;
  sync_folder(folder);
}

bool replace_object(const std::string& container, const std::string& dest, const FileIdentity& id,
                    const std::string& meta_dest, std::string_view expected, std::string_view sidecar) {
  FolderLock writers(parent_of(dest), FolderLock::Mode::exclusive);
  if (!writers.held() || regular_file(dest) != id) return false;
  try {
    if (read_file_nofollow(meta_dest) != expected) return false;
  } catch (const SysError&) {
    return false;
  }
  place_object(container, dest, sidecar, meta_dest);
  return true;
}

bool replace_sidecar(const std::string& container, const FileIdentity& id, const std::string& meta_dest,
                     std::string_view expected, std::string_view sidecar) {
  const std::string folder = parent_of(container);
  FolderLock writers(folder, FolderLock::Mode::exclusive);
  if (!writers.held() || regular_file(container) != id) return false;
  try {
    if (read_file_nofollow(meta_dest) != expected) return false;
  } catch (const SysError&) {
    return false;
  }
  TempName side;
  write_into_folder(sidecar, folder, side);
  if (::rename(side.path.c_str(), meta_dest.c_str()) != 0) throw SysError(errno, meta_dest);
  side.placed = true;
  sync_folder(folder);
  return true;
}

void make_work_root(const std::string& root) {
  const std::string base = work_root(root);
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) throw SysError(errno, base);
}

int lock_work_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    throw SysError(errno, path);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    throw SysError(err, path);
  }
  // A sweep that took the lock first has removed the folder.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sweep_work_folders(const std::string& root) {
  const std::string base = work_root(root);
  if (DIR* d = ::opendir(base.c_str())) {
    while (const dirent* ent = ::readdir(d)) {
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      const std::string path = base + "/" + std::string(name);
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) ::unlink(path.c_str());
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
      ::close(fd);
    }
    ::closedir(d);
  }
  drop_work_root(root);
}

void drop_work_root(const std::string& root) { (void)::rmdir(work_root(root).c_str()); }

std::string folder_of(const std::string& path) { return parent_of(path); }

FolderLock::FolderLock(const std::string& folder, Mode mode) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw SysError(errno, folder);
  }
  while (::flock(fd_, mode == Mode::exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw SysError(err, folder);
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the lock releases it
}

std::optional<std::string> container_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string tail(container::INTEG_LEN, '\0');
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= tail.size();
  if (read) {
    const off_t at = st.st_size - static_cast<off_t>(tail.size());
    ssize_t n;
    do n = ::pread(fd, tail.data(), tail.size(), at);
    while (n < 0 && errno == EINTR);
    read = n == static_cast<ssize_t>(tail.size());
  }
  ::close(fd);
  if (!read) return std::nullopt;
  const container::SplitIntegrity split = container::split_integrity(tail);
  if (!split.digest || split.digest->size() != sizeof(Sha256Digest)) return std::nullopt;
  Sha256Digest digest{};
  std::memcpy(digest.data(), split.digest->data(), digest.size());
  return digest_hex(digest);
}

std::optional<StoredVersion> read_version(const std::string& container, const std::string& sidecar,
                                          const std::string& pin) {
  FolderLock lock(parent_of(container), FolderLock::Mode::shared);
  if (!lock.held()) return std::nullopt;
  StoredVersion v;
  const auto id = regular_file(container);
  if (!id) return std::nullopt;
  v.id = *id;
  v.digest = container_digest(container);
  try {
    v.sidecar = read_file_nofollow(sidecar);
  } catch (const SysError&) {
  }
  v.md5 = recorded_md5(v.sidecar, v.digest);
  if (!pin.empty() && !link_or_copy(container, pin)) return std::nullopt;
  return v;
}

std::optional<StoredVersion> read_version_held(const std::string& container, const std::string& sidecar, int& fd) {
  fd = -1;
  FolderLock lock(parent_of(container), FolderLock::Mode::shared);
  if (!lock.held()) return std::nullopt;
  // Non-blocking and without following a link: only a regular file is read.
  const int opened = ::open(container.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return std::nullopt;
    throw SysError(errno, container);
  }
  struct stat st{};
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(opened);
    return std::nullopt;
  }
  StoredVersion v;
  v.id.dev = st.st_dev;
  v.id.ino = st.st_ino;
  v.id.size = static_cast<uint64_t>(st.st_size);
  v.id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  v.digest = container_digest(container);
  try {
    v.sidecar = read_file_nofollow(sidecar);
  } catch (const SysError&) {
  }
  v.md5 = recorded_md5(v.sidecar, v.digest);
  fd = opened;
  return v;
}

namespace {

// The head of a staged container.
std::string staged_head() {
  std::string head(container::MAGIC);
  head.push_back(static_cast<char>(container::RAW_ID));
  head.push_back(static_cast<char>(container::B_STORED));
  return head;
}

bool read_exactly(int fd, uint64_t at, std::string& out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string write_staged(const std::string& in, const std::string& out) {
  InputFile source(in);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw SysError(errno, out);
  // A write that fails removes what it made, so that it can be tried again.
  TempName made{out};
  Sha256 hash;
  try {
    write_all(fd, staged_head(), out);
    std::string piece;
    for (uint64_t off = 0;;) {
      const bool full = source.read_at(off, size_t{1} << 20, piece);
      hash.update(piece);
      write_all(fd, piece, out);
      off += piece.size();
      if (!full || piece.empty()) break;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  const Sha256Digest digest = hash.digest();
  try {
    write_all(fd, container::integrity_trailer(digest), out);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw SysError(errno, out);
  made.placed = true;
  return digest_hex(digest);
}

bool staged_container(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < STAGED_OVERHEAD)
    return false;
  std::string head(STAGED_OFFSET, '\0'), tail(container::INTEG_MAGIC.size(), '\0');
  return read_exactly(fd, 0, head) && head == staged_head() &&
         read_exactly(fd, static_cast<uint64_t>(st.st_size) - tail.size(), tail) && tail == container::INTEG_MAGIC;
}

std::vector<std::string> staged_keys(const std::string& root) {
  std::vector<std::string> keys;
  walk_store(root, [&](const std::string& dir, const std::string& key_rel, std::string_view name) {
    if (!ends_with(name, QZ7_SUFFIX)) return;
    const std::string path = dir + "/" + std::string(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (staged_container(fd)) keys.push_back(key_rel + std::string(name.substr(0, name.size() - QZ7_SUFFIX.size())));
    ::close(fd);
  });
  return keys;
}

bool remove_object(const std::string& container, const std::string& sidecar) {
  // The container first: a crash in between leaves a sidecar without its object, which
  // nothing lists or reads.
  const bool removed = ::unlink(container.c_str()) == 0;
  const bool side = ::unlink(sidecar.c_str()) == 0;
  if (removed || side) sync_folder(parent_of(container));
  return removed;
}

std::optional<std::string> json_plain_member(std::string_view text, std::string_view name) {
  size_t i = 0;
  const auto space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // A string at i: its raw content, and whether it holds an escape.
  const auto string = [&](std::string_view& raw, bool& escaped) {
    if (i >= text.size() || text[i] != '"') return false;
    const size_t from = ++i;
    escaped = false;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') {
        escaped = true;
        ++i;
      }
      ++i;
    }
    if (i >= text.size()) return false;
    raw = text.substr(from, i - from);
    ++i;
    return true;
  };
  // Past one value at i, up to the "," or "}" that ends it.
  const auto value = [&] {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        std::string_view raw;
        bool escaped;
        if (!string(raw, escaped)) return false;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    }
    return false;
  };
  space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string> found;
  space();
  if (i < text.size() && text[i] == '}') return std::nullopt;
  while (true) {
    space();
    std::string_view member;
    bool member_escaped;
    if (!string(member, member_escaped)) return std::nullopt;
    space();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    space();
    if (!member_escaped && member == name) {
      // The last of repeated members counts, as a JSON reader takes it.
      found.reset();
      std::string_view raw;
      bool escaped;
      const size_t at = i;
      if (i < text.size() && text[i] == '"' && string(raw, escaped) && !escaped) found = std::string(raw);
      i = at;
    }
    if (!value()) return std::nullopt;
    if (text[i] == '}') break;
    ++i;
  }
  return found;
}

std::optional<std::string> recorded_md5(const std::optional<std::string>& sidecar,
                                        const std::optional<std::string>& digest) {
  if (!sidecar || !digest || json_plain_member(*sidecar, "sha256") != *digest) return std::nullopt;
  std::optional<std::string> md5 = json_plain_member(*sidecar, "md5");
  if (!md5 || md5->size() != 32 ||
      !std::all_of(md5->begin(), md5->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return md5;
}

std::string read_file_nofollow(const std::string& path) {
  // Non-blocking, so a pipe in its place cannot hang the caller; only a regular
  // file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw SysError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw SysError(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qz7::cloud
