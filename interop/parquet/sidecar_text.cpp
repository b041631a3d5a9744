#include "sidecar_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/support/utf8.h"

namespace qz7::parquet {
namespace {

// Length of the sequence a lead byte announces; 0 for a byte no sequence starts with.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Reads a file block by block, keeping every byte read (the bytes of an invalid
// sequence and all before it are what a decoding error reports).
class BlockReader {
 public:
  explicit BlockReader(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw SysError(errno, path);
  }
  ~BlockReader() { ::close(fd_); }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Makes at least n bytes past pos available, unless the file ends first.
  void want(size_t pos, size_t n) {
    while (!eof_ && data_.size() < pos + n) {
      const size_t have = data_.size();
      data_.resize(have + kBlock);
      ssize_t got;
      do {
        got = ::read(fd_, data_.data() + have, kBlock);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        const int err = errno;
        data_.resize(have);
        throw SysError(err, path_);
      }
      data_.resize(have + static_cast<size_t>(got));
      if (got == 0) eof_ = true;
    }
  }
  const std::string& data() const { return data_; }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::string path_;
  std::string data_;
  int fd_ = -1;
  bool eof_ = false;
};

}  // namespace

std::string read_text_capped(const std::string& path, size_t max_chars) {
  BlockReader in(path);
  std::string out;
  size_t pos = 0;
  for (size_t chars = 0; chars < max_chars; ++chars) {
    in.want(pos, 4);
    const std::string& d = in.data();
    if (pos >= d.size()) break;
    const auto lead = static_cast<unsigned char>(d[pos]);
    if (lead == '\r') {
      out.push_back('\n');
      pos += (pos + 1 < d.size() && d[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    const size_t len = sequence_length(lead);
    const std::string_view seq = std::string_view(d).substr(pos, len == 0 ? 1 : len);
    if (len == 0 || seq.size() < len || !valid_utf8(seq))
      throw Utf8DecodeError(d.substr(0, std::min(d.size(), pos + 4)), pos);
    out.append(seq);
    pos += len;
  }
  return out;
}

}  // namespace qz7::parquet
