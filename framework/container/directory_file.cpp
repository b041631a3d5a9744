/*
 * Walks a stream directory through a file descriptor and decodes single streams on request.
 * index_directory moves a position from header to header through a HeaderWindow, jumps over the
 * payloads and notes where each lies; read_stream later turns one such StreamRef into data. Both
 * get their bytes from read_at. put_stream_header writes a header in the field order the walk
 * expects.
 */
#include "directory_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"

namespace qz7::container {
namespace {

// A header is a few bytes; one read of this size usually holds all of it.
constexpr size_t kHeaderWindow = 32;
constexpr size_t kMaxVarint = 10;

// The bytes at [start, start + bytes.size()) of the file, refilled on demand.
class HeaderWindow {
 public:
  HeaderWindow(int fd, uint64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}

  // The window from pos on, holding at least min(n, size - pos) bytes.
  std::string_view at(uint64_t pos, size_t n) {
    // pos must not exceed size_, or the unsigned difference wraps; index_directory clamps its
    // start and checks each length before advancing.
    const uint64_t want = std::min<uint64_t>(n, size_ - pos);
    // A window of 32 bytes at 100 ends at 132, so 10 bytes wanted at 125 force a refill from 125.
    // A refill invalidates views returned earlier.
    if (pos < start_ || pos + want > start_ + bytes_.size()) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(std::max(n, kHeaderWindow), size_ - pos));
      bytes_ = read_at(fd_, pos, len, path_);
      start_ = pos;
    }
    return std::string_view(bytes_).substr(static_cast<size_t>(pos - start_));
  }

  u128 varint(uint64_t& pos) {
    std::string_view w = at(pos, kMaxVarint);
    size_t p = 0;
    const u128 v = directory_varint(w, p);  // a window cut short of 10 bytes ends at the file's end
    pos += p;
    return v;
  }

 private:
  int fd_;
  uint64_t size_;
  // Held by reference, so the caller's string must outlive the window.
  const std::string& path_;
  uint64_t start_ = 0;
  std::string bytes_;
};

}  // namespace

std::string read_at(int fd, uint64_t offset, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path);
    }
    // Zero means end of file; without this exit the loop would never finish.
    if (r == 0) throw ContainerError("file changed while it was read");
    got += static_cast<size_t>(r);
  }
  return out;
}

std::vector<StreamRef> index_directory(int fd, uint64_t size, uint64_t pos, const std::string& path, uint64_t* end) {
  HeaderWindow window(fd, size, path);
  if (pos > size) pos = size;
  const u128 count = window.varint(pos);
  if (count > size) throw directory_error("stream count exceeds input size");
  std::vector<StreamRef> out;
  for (u128 k = 0; k < count; ++k) {
    const u128 name_len = window.varint(pos);
    // The sum is taken in 128 bits because 64 would wrap: pos 20 plus a length of 2^64 - 10 would
    // give 10 and pass.
    if (u128(pos) + name_len > size) throw directory_error("stream name out of range");
    const size_t n = static_cast<size_t>(name_len);
    // Copied, since the next window call may replace the buffer under the view.
    std::string name(window.at(pos, n).substr(0, n));
    if (!valid_utf8(name)) throw StreamNameError(std::move(name));
    pos += n;
    // A name may end exactly at the file's end, which would leave no byte to index below.
    if (pos >= size) throw directory_error("truncated stream header");
    const int backend = static_cast<uint8_t>(window.at(pos, 1)[0]);
    ++pos;
    const u128 body_len = window.varint(pos);
    if (u128(pos) + body_len > size) throw directory_error("stream body out of range");
    out.push_back({std::move(name), backend, pos, static_cast<uint64_t>(body_len)});
    pos += static_cast<uint64_t>(body_len);
  }
  if (end) *end = pos;
  return out;
}

std::string read_stream(int fd, const StreamRef& ref, uint64_t ceiling, const std::string& path) {
  std::string payload = read_at(fd, ref.offset, static_cast<size_t>(ref.length), path);
  // Stored bytes return before decoding, so ceiling does not limit them.
  if (ref.backend == B_STORED) return payload;
  return decode_stream(payload, ref.backend, ceiling, ref.name);
}

void put_stream_header(std::string& out, std::string_view name, int backend, uint64_t payload_length) {
  put_varint(out, static_cast<uint64_t>(name.size()));
  out.append(name);
  out.push_back(static_cast<char>(backend));
  put_varint(out, payload_length);
}

}  // namespace qz7::container
