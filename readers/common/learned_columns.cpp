/*
 * Builds the identity under which an archive's learnt column answers are kept. Both entry points
 * stat the file, by descriptor or by path, and identity_of refuses anything but a regular file.
 */
#include "readers/common/learned_columns.h"

#include <sys/stat.h>

#include <functional>

namespace qz7::readers {

namespace {

std::optional<ArchiveIdentity> identity_of(const struct stat& st, std::string_view meta, std::string_view index,
                                           std::string_view blocks) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  ArchiveIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  const std::hash<std::string_view> digest;
  // Multiplying between the xors makes the order of the streams count, so meta and index swapped
  // generally give another digest. std::hash promises equal results only within one run of a
  // program, so the digest must not be stored.
  id.digest = ((digest(meta) * 1000003u) ^ digest(index)) * 1000003u ^ digest(blocks);
  return id;
}

}  // namespace

std::optional<ArchiveIdentity> archive_identity_of_descriptor(int fd, std::string_view meta, std::string_view index) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st, meta, index, {});
}

std::optional<ArchiveIdentity> archive_identity_of_path(const std::string& path, std::string_view meta,
                                                        std::string_view index, std::string_view blocks) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st, meta, index, blocks);
}

}  // namespace qz7::readers
