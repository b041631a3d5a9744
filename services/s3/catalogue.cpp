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

std::optional<FileStamp> regular_file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp f;
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.size = static_cast<int64_t>(st.st_size);
  f.inode = static_cast<uint64_t>(st.st_ino);
  f.device = static_cast<uint64_t>(st.st_dev);
  return f;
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

std::vector<std::string> list_keys(const std::string& root, std::string_view prefix, std::string_view start_after,
                                   ArchiveKinds& kinds, size_t limit) {
  // A name's key is the name itself, or for a table archive "x.qz7" the shorter "x":
  // each name waits in a heap under the smallest key it may give, and its file is
  // looked at only when that key comes first; the key it then gives goes back in.
  struct Candidate {
    std::string key;
    std::string name;  // empty once the key is the file's own
  };
  const auto later = [](const Candidate& a, const Candidate& b) { return a.key > b.key; };
  std::vector<Candidate> heap;
  for (std::string& name : names_in(root)) {
    if (name.front() == '.' || !valid_utf8(name) || ends_with(name, SIDECAR_SUFFIX)) continue;
    // Either key of a name begins with the prefix only when the name does, and sorts no
    // later than the name.
    if (name.compare(0, prefix.size(), prefix) != 0 || std::string_view(name) <= start_after) continue;
    std::string key = name;
    if (ends_with(name, ARCHIVE_SUFFIX)) key.resize(key.size() - ARCHIVE_SUFFIX.size());
    heap.push_back(Candidate{std::move(key), std::move(name)});
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<std::string> keys;
  while (!heap.empty() && keys.size() < limit) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Candidate c = std::move(heap.back());
    heap.pop_back();
    if (c.name.empty()) {
      if (keys.empty() || keys.back() != c.key) keys.push_back(std::move(c.key));
      continue;
    }
    const std::string path = root + "/" + c.name;
    const auto stamp = regular_file_stamp(path);
    if (!stamp) continue;
    if (!ends_with(c.name, ARCHIVE_SUFFIX) || !kinds.table_archive(path, *stamp)) c.key = c.name;
    if (c.key.compare(0, prefix.size(), prefix) != 0 || std::string_view(c.key) <= start_after) continue;
    c.name.clear();
    heap.push_back(std::move(c));
    std::push_heap(heap.begin(), heap.end(), later);
  }
  return keys;
}

uint64_t at_rest_bytes(const std::string& root) {
  uint64_t total = 0;
  for (const std::string& name : names_in(root)) {
    if (!ends_with(name, ARCHIVE_SUFFIX)) continue;
    if (const auto st = regular_file_stamp(root + "/" + name)) total += static_cast<uint64_t>(st->size);
  }
  return total;
}

}  // namespace qz7::s3
