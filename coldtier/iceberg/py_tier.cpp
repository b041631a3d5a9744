// tier_dir_to_qz7: every Parquet file of a folder tree to its verified archive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "coldtier/iceberg/py_iceberg.h"
#include "coldtier/iceberg/verified_archive.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/file_state.h"

namespace qz7::py::iceberg {

namespace {

// The regular files "*.parquet" in root and in every folder below it, whose real
// paths lie inside root: what the gateway serves under their paths relative to root.
// Names beginning with a dot are neither taken nor descended into, nor are symbolic
// links to folders (a link cannot lead the walk out of root or round in a circle).
// Each folder's files come in listing order, before the folders below it; a folder
// that cannot be listed has none.
std::vector<std::string> parquet_files(const std::string& root) {
  std::vector<std::string> out;
  const auto real_root = real_path(root);
  if (!real_root) return out;
  const std::string base = *real_root == "/" ? "/" : *real_root + "/";
  std::vector<std::string> folders{root.ends_with('/') ? root : root + "/"};
  while (!folders.empty()) {
    const std::string prefix = std::move(folders.back());
    folders.pop_back();
    DIR* d = ::opendir(prefix.c_str());
    if (!d) continue;
    std::vector<std::string> below;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with('.')) continue;
      const std::string path = prefix + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        below.push_back(path + "/");
        continue;
      }
      if (!name.ends_with(".parquet") || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto rp = real_path(path);
      if (rp && rp->starts_with(base)) out.push_back(path);
    }
    ::closedir(d);
    folders.insert(folders.end(), below.rbegin(), below.rend());
  }
  return out;
}

}  // namespace

py::dict tier_dir(py::handle root, py::handle row_group) {
  const std::string root_bytes = fs_path(root);
  std::vector<std::string> paths;
  {
    py::gil_scoped_release unlocked;
    paths = parquet_files(root_bytes);
  }
  long long files = 0, parquet_bytes = 0, qz7_bytes = 0;
  for (const std::string& p : paths) {
    check_signals();
    const std::string out = p + ".qz7";
    const auto archive = coldtier::write_verified_archive(p, out, row_group);
    if (!archive.verified) {
      print_out("  !! VERIFY FAILED, not tiering: " + text_of(fs_str(p)));
      continue;
    }
    // Removed only while the path names the file that was converted, as it was then.
    // Gone already (another tiering of the same folder removed it after converting it
    // too): the verified archive is in place, so the step succeeded all the same.
    FileCheck now;
    {
      py::gil_scoped_release unlocked;
      now = check_file_state(p, archive.source);
      if (now == FileCheck::same) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw SysError(errno, p);
        coldtier::sync_parent_dir(p);
      }
    }
    if (now == FileCheck::changed) {
      print_out("  !! " + text_of(fs_str(p)) + " changed while it was tiered; original kept");
      continue;
    }
    parquet_bytes += static_cast<long long>(archive.source.st.st_size);
    qz7_bytes += static_cast<long long>(file_size(out));
    ++files;
  }
  py::dict summary;
  summary["files"] = files;
  summary["parquet_bytes"] = parquet_bytes;
  summary["qz7_bytes"] = qz7_bytes;
  if (qz7_bytes == 0) {
    summary["ratio"] = 0;
  } else {
    summary["ratio"] = py::module_::import("builtins").attr("round")(
        static_cast<double>(parquet_bytes) / static_cast<double>(qz7_bytes), 2);
  }
  return summary;
}

}  // namespace qz7::py::iceberg
