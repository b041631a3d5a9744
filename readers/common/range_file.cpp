#include "readers/common/range_file.h"

#include <unistd.h>

#include <cerrno>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_file.h"
#include "framework/container/format.h"

namespace qz7::readers {

namespace c = qz7::container;

namespace {

std::string decimal(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

// Up to n bytes at offset; fewer where the file ends.
std::string pread_some(int fd, uint64_t offset, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SysError(errno, path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<int> read_codec_id(int fd, const std::string& path) {
  const std::string head = pread_some(fd, 0, 5, path);
  if (std::string_view(head).substr(0, 4) != c::MAGIC) return std::nullopt;
  if (head.size() < 5) throw IndexError("index out of range");
  return static_cast<uint8_t>(head[4]);
}

RangeDirectory read_directory(int fd, uint64_t size, uint64_t ceiling, const std::string& path) {
  std::vector<c::StreamRef> refs;
  try {
    refs = c::index_directory(fd, size, 5, path);
  } catch (const c::ContainerError& e) {
    // Where the walk of one header after another meets the end of the file: a name
    // cut short leaves no backend byte.
    const std::string_view msg = e.what();
    if (msg == "truncated stream header" || msg == "stream name out of range") throw IndexError("index out of range");
    throw;
  } catch (const c::StreamNameError&) {
    throw;
  } catch (const ValueError& e) {
    if (std::string_view(e.what()) == "truncated varint") throw TruncatedVarint();
    throw;
  }
  RangeDirectory out;
  uint64_t decoded = 0;
  for (const c::StreamRef& ref : refs) {
    if (ref.name == "blocks") {
      out.blocks_off = ref.offset;
      out.blocks_len = ref.length;
      continue;
    }
    std::string data = c::read_stream(fd, ref, ceiling - decoded, path);
    if (ref.backend != c::B_STORED) decoded += data.size();
    bool replaced = false;
    for (auto& [name, bytes] : out.streams) {
      if (name == ref.name) {
        bytes = std::move(data);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.streams.emplace_back(ref.name, std::move(data));
  }
  return out;
}

std::string block_range_message(const std::string& off, const std::string& end, uint64_t blocks_len) {
  return "block range [" + off + "," + end + ") outside blocks region (len " + std::to_string(blocks_len) + ")";
}

BlockFile::BlockFile(int fd, std::optional<uint64_t> blocks_off, uint64_t blocks_len, std::string path)
    : fd_(fd), off_(blocks_off), len_(blocks_len), path_(std::move(path)) {}

BlockFile::~BlockFile() { close(); }

std::string BlockFile::read(u128 off, u128 clen) const {
  // off and clen are below 2^70 each, so their sum is exact.
  if (off + clen > len_) throw ValueError(block_range_message(decimal(off), decimal(off + clen), len_));
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) throw ValueError("seek of closed file");
  if (clen == 0 || !off_) return std::string();
  return pread_some(fd_, *off_ + static_cast<uint64_t>(off), static_cast<size_t>(clen), path_);
}

void BlockFile::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BlockFile::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ < 0;
}

}  // namespace qz7::readers
