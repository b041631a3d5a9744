#include "coldtier/iceberg/cold_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "framework/support/file_io.h"

namespace qz7::coldtier {

namespace {

bool inside(const std::string& real, const std::string& real_root) {
  if (real_root == "/") return real.size() > 1 && real.front() == '/';
  return real.size() > real_root.size() + 1 && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

// The regular file at path when its real path lies inside real_root.
std::optional<struct stat> contained_file(const std::string& path, const std::string& real_root) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto real = real_path(path);
  if (!real || !inside(*real, real_root)) return std::nullopt;
  return st;
}

void add_stat(std::string& out, const struct stat& st) {
  out += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<Source> locate_source(const std::string& root, const std::string& key) {
  // A NUL would cut the name short in every system call below.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const auto real_root = real_path(root);
  if (!real_root) return std::nullopt;
  Source s;
  s.identity = *real_root;
  s.identity += '\0';
  s.identity += key;
  s.identity += '\0';
  const std::string archive = root + "/" + key + ".qz7";
  if (auto st = contained_file(archive, *real_root)) {
    s.kind = Source::Kind::Archive;
    s.path = archive;
    s.identity += "archive:";
    add_stat(s.identity, *st);
    // The sidecar gives the columns their names and types: a new one is a new source.
    struct stat side{};
    s.identity += '\0';
    s.identity += "sidecar:";
    if (::stat((archive + ".schema.json").c_str(), &side) == 0) add_stat(s.identity, side);
    return s;
  }
  const std::string plain = root + "/" + key;
  if (auto st = contained_file(plain, *real_root)) {
    s.kind = Source::Kind::Plain;
    s.path = plain;
    s.identity += "plain:";
    add_stat(s.identity, *st);
    return s;
  }
  return std::nullopt;
}

std::string cache_file_name(const Source& source) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(source.identity.data(), source.identity.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw Error("SHA-1 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out + ".parquet";
}

CacheDirRefused::CacheDirRefused(std::string p, const std::string& why)
    : Error("refusing cache directory " + p + ": " + why), path(std::move(p)) {}

void prepare_cache_dir(const std::string& dir) {
  // Parents as mkdir -p makes them; the cache directory itself private.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) throw SysError(errno, parent);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw SysError(errno, dir);
  const uid_t me = ::geteuid();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) throw SysError(errno, dir);
  if (S_ISLNK(st.st_mode) && st.st_uid != me) throw CacheDirRefused(dir, "a link owned by another user");
  if (::stat(dir.c_str(), &st) != 0) throw SysError(errno, dir);
  if (!S_ISDIR(st.st_mode)) throw CacheDirRefused(dir, "not a directory");
  if (st.st_uid != me) throw CacheDirRefused(dir, "owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw CacheDirRefused(dir, "writable by group or others");
}

std::optional<std::string> read_cache_file(const std::string& path) {
  std::string data;
  try {
    InputFile file(path);
    if (!file.regular()) return std::nullopt;
    data = file.read_rest();
  } catch (const SysError& e) {
    if (e.err == ENOENT) return std::nullopt;  // none, or evicted meanwhile
    throw;
  }
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  return data;
}

void publish_cache_file(const std::string& dir, const std::string& name, std::string_view data) {
  TempFile tmp(dir, name + "." + std::to_string(::getpid()) + ".", ".tmp");
  tmp.write(data);
  tmp.rename_to(dir + "/" + name);
}

void evict_cache(const std::string& dir, int64_t max_bytes) {
  std::vector<CacheEntry> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.ends_with(".parquet")) continue;
      CacheEntry entry{dir + "/" + std::string(name), 0, 0};
      struct stat st{};
      if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone meanwhile
      entry.mtime_ns = mtime_ns(st);
      entry.size = static_cast<uint64_t>(st.st_size);
      entries.push_back(std::move(entry));
    }
    ::closedir(d);
  }
  int64_t total = 0;
  for (const auto& e : entries) total += static_cast<int64_t>(e.size);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.mtime_ns < b.mtime_ns; });
  for (const auto& e : entries) {
    if (total <= max_bytes) break;
    if (::unlink(e.path.c_str()) == 0) total -= static_cast<int64_t>(e.size);
  }
}

}  // namespace qz7::coldtier
