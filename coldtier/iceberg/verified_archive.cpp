#include "coldtier/iceberg/verified_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::coldtier {

using namespace pybind11::literals;

namespace {

constexpr const char* kSidecarSuffix = ".schema.json";

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives path the permission bits mode and flushes it to disk.
void settle(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SysError(errno, path);
  int err = 0;
  if (::fchmod(fd, mode) != 0 || (::fsync(fd) != 0 && errno != EINVAL)) err = errno;
  ::close(fd);
  if (err) throw SysError(err, path);
}

// The temporary archive and its sidecar, removed on every way out until committed. The
// bridge writes the archive over the file by its name, so no lock on it would hold:
// it is named as a temporary file without a lock, which no clean-up takes.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(const std::string& archive_path)
      : file_(dir_of(archive_path), std::string(OWN_TEMP_MARK) + base_of(archive_path).substr(0, 180) + ".",
              UNLOCKED_TEMP_TAIL) {
    file_.close();
  }
  ~TemporaryArchive() {
    if (!committed_) ::unlink(sidecar().c_str());
  }
  const std::string& path() const { return file_.path(); }
  std::string sidecar() const { return file_.path() + kSidecarSuffix; }
  void commit(const std::string& archive_path, mode_t mode) {
    settle(sidecar(), mode);
    settle(path(), mode);
    if (::rename(sidecar().c_str(), (archive_path + kSidecarSuffix).c_str()) != 0)
      throw SysError(errno, archive_path + kSidecarSuffix);
    committed_ = true;  // the sidecar is in place; the archive file removes itself on failure
    file_.rename_to(archive_path);
    sync_parent_dir(archive_path);
  }

 private:
  TempFile file_;
  bool committed_ = false;
};

}  // namespace

void sync_parent_dir(const std::string& path) {
  const std::string dir = dir_of(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw SysError(errno, dir);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw SysError(err, dir);
}

VerifiedArchive write_verified_archive(const std::string& parquet_path, const std::string& archive_path,
                                       py::handle row_group) {
  py::module_ bridge = py::module_::import("parquet_bridge");
  FileState source;
  {
    py::gil_scoped_release unlocked;
    source = read_file_state(parquet_path);
  }
  TemporaryArchive tmp(archive_path);
  py::str tmp_text = qz7::py::fs_str(tmp.path());
  bridge.attr("to_qz7")(qz7::py::fs_str(parquet_path), tmp_text, "row_group"_a = row_group);
  py::object got = bridge.attr("from_qz7")(tmp_text, "as_table"_a = true);
  py::object want = bridge.attr("_read_table")(qz7::py::fs_str(parquet_path));
  const bool same_rows = got.attr("num_rows").equal(want.attr("num_rows"));
  if (!same_rows || !py::bool_(got.attr("equals")(want))) return {};
  {
    py::gil_scoped_release unlocked;
    tmp.commit(archive_path, source.st.st_mode & 07777);
  }
  return {true, got, source};
}

}  // namespace qz7::coldtier
