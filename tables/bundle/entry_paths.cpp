#include "entry_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "framework/support/file_io.h"

namespace qz7::bundle {
namespace {

std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The resolved form of p, an existing link: throws UnsafeEntry when it resolves
// outside root or not at all.
std::string resolve_link(const std::string& root, const std::string& p) {
  auto r = real_path(p);
  if (!r) {
    if (errno == ENOENT || errno == ELOOP) throw UnsafeEntry();
    throw SysError(errno, p);
  }
  if (!is_within(root, *r)) throw UnsafeEntry();
  return std::move(*r);
}

// The resolved folder that p (an existing path below a resolved folder) stands for.
std::string existing_folder(const std::string& root, const std::string& p, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return p;
  if (!S_ISLNK(st.st_mode)) throw SysError(ENOTDIR, p);
  std::string r = resolve_link(root, p);
  struct stat target{};
  if (::stat(r.c_str(), &target) != 0) throw SysError(errno, p);
  if (!S_ISDIR(target.st_mode)) throw SysError(ENOTDIR, p);
  return r;
}

}  // namespace

bool is_within(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (std::string_view c : components(name))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

EntryPlace place_entry(const std::string& root, std::string_view name) {
  if (!is_safe_name(name)) throw UnsafeEntry();
  const std::vector<std::string_view> parts = components(name);
  const size_t folders = parts.size() - 1;
  // First the components that exist, each checked before anything is created; the
  // first missing one and all after it are new folders, made below.
  std::string folder = root;
  size_t k = 0;
  for (; k < folders; ++k) {
    const std::string p = join(folder, parts[k]);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      throw SysError(errno, p);
    }
    folder = existing_folder(root, p, st);
  }
  for (; k < folders; ++k) {
    const std::string p = join(folder, parts[k]);
    if (::mkdir(p.c_str(), 0777) != 0) {
      if (errno != EEXIST) throw SysError(errno, p);
      struct stat st{};  // made meanwhile by someone else: checked like any other
      if (::lstat(p.c_str(), &st) != 0) throw SysError(errno, p);
      folder = existing_folder(root, p, st);
      continue;
    }
    folder = p;
  }
  return {folder, std::string(parts.back())};
}

}  // namespace qz7::bundle
