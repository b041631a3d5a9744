/*
 * Reads the file system for the attestation: it hashes a file, lists a folder's segment files and
 * looks for a trailer at a file's end. The functions share no state and can be called in any
 * order.
 */
#include "segment_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"

namespace qz7::attest {

std::optional<std::string> present_file_sha256(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return table::segment_digest(path).sha256;
}

std::vector<std::string> segment_files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d))
    if (table::is_segment_file_name(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool has_integrity_trailer(const std::string& path) {
  struct stat st{};
  // A missing file throws here, whereas present_file_sha256 returns nullopt for it.
  if (::stat(path.c_str(), &st) != 0) throw SysError(errno, path);
  if (!S_ISREG(st.st_mode)) return false;
  const InputFile file(path);
  // The length test also keeps the offset below, size minus magic length, from wrapping around on
  // a short file.
  if (!file.regular() || file.size() < container::INTEG_LEN) return false;
  std::string tail;
  const size_t magic = container::INTEG_MAGIC.size();
  return file.read_at(file.size() - magic, magic, tail) && tail == container::INTEG_MAGIC;
}

}  // namespace qz7::attest
