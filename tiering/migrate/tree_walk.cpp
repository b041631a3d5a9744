#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qz7::migrate {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// A directory once links are followed; an entry that cannot be examined is not one.
bool is_directory(int dir_fd, const dirent& e) {
  if (e.d_type == DT_DIR) return true;
  if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::fstatat(dir_fd, e.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(int dir_fd, const dirent& e) {
  if (e.d_type == DT_LNK) return true;
  if (e.d_type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string join_path(const std::string& root, const std::string& rel) {
  if (root.empty() || root.back() == '/') return root + rel;
  return root + "/" + rel;
}

bool list_directory(const std::string& path, DirListing& out) {
  out.files.clear();
  out.subdirs.clear();
  if (path.empty()) return false;  // the empty path names no directory
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Dir dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) return errno == 0;
    if (is_dot(e->d_name)) continue;
    if (is_directory(fd, *e)) {
      if (!is_link(fd, *e)) out.subdirs.emplace_back(e->d_name);
    } else {
      out.files.emplace_back(e->d_name);
    }
  }
}

std::vector<TreeFile> walk_tree(const std::string& root) {
  std::vector<TreeFile> out;
  // Directories still to list, as paths below root ("" is root itself). An explicit
  // stack: the depth of a tree is not bounded by the call stack.
  std::vector<std::string> pending{""};
  DirListing listing;
  while (!pending.empty()) {
    const std::string rel_dir = std::move(pending.back());
    pending.pop_back();
    if (!list_directory(rel_dir.empty() ? root : join_path(root, rel_dir), listing)) continue;
    const std::string prefix = rel_dir.empty() ? "" : rel_dir + "/";
    for (const auto& f : listing.files) out.push_back({prefix + f, prefix.size()});
    for (const auto& d : listing.subdirs) pending.push_back(prefix + d);
  }
  return out;
}

}  // namespace qz7::migrate
