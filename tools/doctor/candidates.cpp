#include "candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "framework/support/utf8.h"

namespace qz7::doctor {
namespace {

// A folder descriptor's listing, closed when it goes out of scope.
struct Listing {
  DIR* dir = nullptr;
  ~Listing() {
    if (dir) ::closedir(dir);
  }
};

// The code points of a name as the interpreter decodes file names: valid UTF-8
// sequences as themselves, every other byte b as U+DC00 + b.
std::u32string decoded(std::string_view name) {
  std::u32string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t bad = utf8_error_offset(name.substr(pos));
    const size_t good_end = bad == std::string_view::npos ? name.size() : pos + bad;
    while (pos < good_end) out.push_back(next_code_point(name, pos));
    if (pos < name.size()) out.push_back(0xDC00u + static_cast<unsigned char>(name[pos++]));
  }
  return out;
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// A name of the listing, and whether it is valid UTF-8 (then byte order is its order).
struct Name {
  std::string bytes;
  bool utf8;
};

bool name_less(const Name& a, const Name& b) {
  if (a.utf8 && b.utf8) return a.bytes < b.bytes;
  return decoded(a.bytes) < decoded(b.bytes);
}

// The extension of a file name: from its last "." to the end, ASCII letters lowered;
// empty when the name has no dot or only leading dots.
std::string lowered_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t first = name.find_first_not_of('.');
  if (first >= dot) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool skipped(std::string_view name, const std::vector<std::string>& skip) {
  const std::string ext = lowered_extension(name);
  return !ext.empty() && std::find(skip.begin(), skip.end(), ext) != skip.end();
}

}  // namespace

std::vector<std::string> candidate_files(const std::string& root, int64_t max_files,
                                         const std::vector<std::string>& skip) {
  std::vector<std::string> found;
  std::set<std::pair<uint64_t, uint64_t>> taken;  // the device and inode of each file found
  // Folders still to walk, the next one last. The root may be a link to a folder; a
  // sub-folder is opened without following a link, so one swapped in after it was
  // listed as a folder is not entered.
  std::vector<std::pair<std::string, bool>> pending{{root, true}};
  while (!pending.empty()) {
    auto [folder, is_root] = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;
    Listing listing{::fdopendir(fd)};
    if (!listing.dir) {
      ::close(fd);
      continue;
    }
    std::vector<Name> files;
    std::vector<std::string> subfolders;
    bool listed = true;
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(listing.dir);
      if (!e) {
        listed = errno == 0;
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st{};
      switch (e->d_type) {
        case DT_DIR:
          subfolders.emplace_back(name);
          break;
        case DT_LNK:
          // A link to a folder counts as a folder, which is never entered.
          if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
            files.push_back({std::string(name), valid_utf8(name)});
          break;
        case DT_UNKNOWN:
          if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
            files.push_back({std::string(name), valid_utf8(name)});
          } else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            subfolders.emplace_back(name);
          }
          break;
        default:
          files.push_back({std::string(name), valid_utf8(name)});
      }
    }
    if (!listed) continue;
    std::sort(files.begin(), files.end(), name_less);
    for (const Name& f : files) {
      if (skipped(f.bytes, skip)) continue;
      struct stat st{};
      if (::fstatat(fd, f.bytes.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
      // A hard link or a link to a file taken before names the same bytes again.
      if (!taken.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)).second) continue;
      found.push_back(joined(folder, f.bytes));
      if (static_cast<int64_t>(found.size()) >= max_files) return found;
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.emplace_back(joined(folder, *it), false);
  }
  return found;
}

}  // namespace qz7::doctor
