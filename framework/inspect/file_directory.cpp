#include "file_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"

namespace qz7::inspect {

namespace c = qz7::container;

namespace {

class PosReader {
 public:
  explicit PosReader(const std::string& path) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw SysError(errno, path);
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw SysError(errno, path);
    if (S_ISDIR(st.st_mode)) throw SysError(EISDIR, path);
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~PosReader() { ::close(fd_); }
  PosReader(const PosReader&) = delete;
  PosReader& operator=(const PosReader&) = delete;

  uint64_t size() const { return size_; }

  // n bytes at off; the caller has checked that they lie inside the file. A file
  // that shrank meanwhile is a directory running past its end.
  std::string read(uint64_t off, size_t n, const char* short_read_error) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw SysError(errno, path_);
      }
      if (r == 0) throw c::ContainerError(short_read_error);
      got += static_cast<size_t>(r);
    }
    return out;
  }

  // A varint at pos, read as read_varint128 reads it from the whole file.
  u128 varint(uint64_t& pos) const {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(10, size_ - std::min(pos, size_)));
    const std::string buf = n ? read(pos, n, "truncated varint") : std::string();
    size_t p = 0;
    const u128 v = read_varint128(buf, p);
    pos += p;
    return v;
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace

void unpack_file_each(const std::string& path, uint64_t pos, uint64_t ceiling,
                      const std::function<bool(std::string_view name)>& skip_stored,
                      const std::function<void(FileStream&&)>& sink) {
  PosReader f(path);
  const u128 size = f.size();
  const u128 count = f.varint(pos);
  if (count > size) throw c::ContainerError("stream count exceeds input size");
  uint64_t decoded = 0;
  for (u128 k = 0; k < count; ++k) {
    const u128 name_len = f.varint(pos);
    if (u128(pos) + name_len > size) throw c::ContainerError("stream name out of range");
    const std::string name = f.read(pos, static_cast<size_t>(name_len), "stream name out of range");
    if (!valid_utf8(name)) throw c::StreamNameError(name);
    pos += name.size();
    if (pos >= f.size()) throw c::ContainerError("truncated stream header");
    const int backend = static_cast<uint8_t>(f.read(pos++, 1, "truncated stream header")[0]);
    const u128 body_len = f.varint(pos);
    if (u128(pos) + body_len > size) throw c::ContainerError("stream body out of range");
    const uint64_t len = static_cast<uint64_t>(body_len);
    if (backend == c::B_STORED && skip_stored(name)) {
      pos += len;
      sink(FileStream{name, std::nullopt, len});
      continue;
    }
    const std::string payload = f.read(pos, static_cast<size_t>(len), "stream body out of range");
    pos += len;
    std::string data = c::backend_decompress(payload, backend, ceiling - decoded);
    if (backend != c::B_STORED) decoded += data.size();
    const uint64_t n = data.size();
    sink(FileStream{name, std::move(data), n});
  }
}

}  // namespace qz7::inspect
