// tier_dir_to_qz7: every Parquet file directly in a folder to its verified archive.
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

namespace qz7::py::iceberg {

namespace {

// The regular files "*.parquet" directly in root whose real paths lie inside it, in
// listing order: the files the gateway can serve. Names beginning with a dot are left
// alone; a root that cannot be listed has none.
std::vector<std::string> parquet_files(const std::string& root) {
  std::vector<std::string> out;
  const auto real_root = real_path(root);
  if (!real_root) return out;
  const std::string base = *real_root == "/" ? "/" : *real_root + "/";
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  DIR* d = ::opendir(root.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.starts_with('.') || !name.ends_with(".parquet")) continue;
    const std::string path = prefix + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto rp = real_path(path);
    if (rp && rp->starts_with(base)) out.push_back(path);
  }
  ::closedir(d);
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
    parquet_bytes += static_cast<long long>(file_size(p));
    qz7_bytes += static_cast<long long>(file_size(out));
    ++files;
    py::gil_scoped_release unlocked;
    if (::unlink(p.c_str()) != 0) throw SysError(errno, p);
    coldtier::sync_parent_dir(p);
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
