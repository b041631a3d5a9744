#include "services/s3/catalogue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "framework/container/probes.h"
#include "framework/support/utf8.h"

namespace qz7::s3 {

namespace {

constexpr std::string_view SIDECAR_SUFFIX = ".schema.json";

// ArchiveKinds forgets everything when it holds this many files.
constexpr size_t KINDS_KEPT = size_t{1} << 20;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names directly in dir ("." and ".." left out); empty when it cannot be listed.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

}  // namespace

double FileStamp::mtime() const {
  int64_t s = mtime_ns / 1000000000, ns = mtime_ns % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --s;
  }
  return static_cast<double>(s) + static_cast<double>(ns) * 1e-9;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  FileStamp f;
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.size = static_cast<int64_t>(st.st_size);
  f.inode = static_cast<uint64_t>(st.st_ino);
  f.device = static_cast<uint64_t>(st.st_dev);
  return f;
}

}  // namespace

std::optional<FileStamp> regular_file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

bool ArchiveKinds::table_archive(const std::string& path, const FileStamp& stamp) {
  {
    std::lock_guard held(mu_);
    if (const auto it = known_.find(path); it != known_.end() && it->second.first == stamp) return it->second.second;
  }
  const bool table = container::is_table_id(container::file_codec_id(path));
  std::lock_guard held(mu_);
  if (known_.size() >= KINDS_KEPT) known_.clear();
  known_[path] = {stamp, table};
  return table;
}

void ArchiveKinds::not_a_table(const std::string& path, const FileStamp& stamp) {
  std::lock_guard held(mu_);
  if (known_.size() >= KINDS_KEPT) known_.clear();
  known_[path] = {stamp, false};
}

std::optional<Backing> backing_file(const std::string& root, std::string_view key, ArchiveKinds& kinds) {
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path = root + "/";
  path.append(key);
  const size_t plain = path.size();
  path.append(ARCHIVE_SUFFIX);
  if (auto st = regular_file_stamp(path); st && kinds.table_archive(path, *st)) return Backing{path, *st, true};
  path.resize(plain);
  if (auto st = regular_file_stamp(path)) return Backing{path, *st, false};
  return std::nullopt;
}

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether a key that begins with folder may sort after `after`.
bool may_follow(std::string_view folder, std::string_view after) { return folder > after || starts_with(after, folder); }

// Whether a key that begins with folder may begin with prefix.
bool may_match(std::string_view folder, std::string_view prefix) {
  return starts_with(folder, prefix) || starts_with(prefix, folder);
}

// The folder's own entries that may give a key (see for_each_key): the kind of each
// name is looked at only when it comes first.
bool listed_name(std::string_view name) {
  return name.front() != '.' && valid_utf8(name) && !ends_with(name, SIDECAR_SUFFIX) &&
         name.find_first_of(":\\") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

bool tier_file(const std::string& root, std::string_view key, ArchiveKinds& kinds) {
  if (ends_with(key, SIDECAR_SUFFIX)) return true;
  if (!ends_with(key, ARCHIVE_SUFFIX) || key.find('\0') != std::string_view::npos) return false;
  const std::string file = root + "/" + std::string(key);
  const auto stamp = regular_file_stamp(file);
  if (!stamp || !kinds.table_archive(file, *stamp)) return false;
  // Unless an archive of its own backs the key itself.
  const auto archive = regular_file_stamp(file + std::string(ARCHIVE_SUFFIX));
  return !archive || !kinds.table_archive(file + std::string(ARCHIVE_SUFFIX), *archive);
}

void for_each_key(const std::string& root, std::string_view prefix, std::string_view after, ArchiveKinds& kinds,
                  const std::string& passed, const std::function<bool(const std::string&)>& visit) {
  // Every entry waits in a heap under the smallest key it may give: a name its key
  // without the archive suffix (a file's key is never smaller), a folder its path and
  // "/" (every key in it is larger). Its file or folder is looked at only when it
  // comes first; what it then gives goes back in.
  struct Candidate {
    enum Kind { name, folder, file_key } kind;
    std::string key;
    std::string path;  // relative to root; a folder's without its "/"
  };
  const auto later = [](const Candidate& a, const Candidate& b) { return a.key > b.key; };
  std::vector<Candidate> heap;
  const auto push = [&](Candidate c) {
    heap.push_back(std::move(c));
    std::push_heap(heap.begin(), heap.end(), later);
  };
  const auto list_folder = [&](const std::string& rel) {
    const std::string base = rel.empty() ? std::string() : rel + "/";
    for (std::string& name : names_in(rel.empty() ? root : root + "/" + rel)) {
      if (!listed_name(name)) continue;
      std::string path = base + name;
      // Neither as a file nor as a folder can the name give a wanted key.
      if (!starts_with(path, prefix) && !starts_with(prefix, path + "/")) continue;
      if (!may_follow(path + "/", after)) continue;
      std::string key = path;
      if (ends_with(name, ARCHIVE_SUFFIX)) key.resize(key.size() - ARCHIVE_SUFFIX.size());
      push(Candidate{Candidate::name, std::move(key), std::move(path)});
    }
  };
  const auto not_wanted = [&](std::string_view key) { return !passed.empty() && starts_with(key, passed); };

  list_folder("");
  std::string last;
  bool given = false;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Candidate c = std::move(heap.back());
    heap.pop_back();
    if (not_wanted(c.key)) continue;
    switch (c.kind) {
      case Candidate::file_key:
        if (given && last == c.key) break;
        last = c.key;
        given = true;
        if (!visit(c.key)) return;
        break;
      case Candidate::folder:
        list_folder(c.path);
        break;
      case Candidate::name: {
        const std::string file = root + "/" + c.path;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) break;
        if (S_ISDIR(st.st_mode)) {
          std::string folder = c.path + "/";
          if (may_match(folder, prefix) && may_follow(folder, after) && !not_wanted(folder))
            push(Candidate{Candidate::folder, std::move(folder), std::move(c.path)});
          break;
        }
        // A link counts as its target.
        if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0) break;
        if (!S_ISREG(st.st_mode)) break;
        const FileStamp stamp = stamp_of(st);
        if (!ends_with(c.path, ARCHIVE_SUFFIX) || !kinds.table_archive(file, stamp)) c.key = c.path;
        if (!starts_with(c.key, prefix) || std::string_view(c.key) <= after) break;
        c.kind = Candidate::file_key;
        push(std::move(c));
        break;
      }
    }
  }
}

std::vector<std::string> list_keys(const std::string& root, std::string_view prefix, std::string_view start_after,
                                   ArchiveKinds& kinds, size_t limit) {
  std::vector<std::string> keys;
  if (limit == 0) return keys;
  const std::string nothing_passed;
  for_each_key(root, prefix, start_after, kinds, nothing_passed, [&](const std::string& key) {
    keys.push_back(key);
    return keys.size() < limit;
  });
  return keys;
}

uint64_t at_rest_bytes(const std::string& root) {
  uint64_t total = 0;
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    for (const std::string& name : names_in(folder)) {
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (listed_name(name)) folders.push_back(path);
        continue;
      }
      if (!ends_with(name, ARCHIVE_SUFFIX)) continue;
      if (const auto file = regular_file_stamp(path)) total += static_cast<uint64_t>(file->size);
    }
  }
  return total;
}

}  // namespace qz7::s3
