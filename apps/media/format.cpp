/*
 * Reads a container's front part and judges the bytes after its last payload. read_index goes
 * through the file once from the start, hashing the bytes it takes, then passes the running hash
 * to read_tail, which needs the finished records and ps to find where the payloads end. A checksum
 * mismatch or stray bytes are only noted in the index, and require_intact turns them into errors.
 * Payloads are read later by position, through the open file that the index owns.
 */
#include "format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "apps/media/errors.h"
#include "apps/media/half.h"
#include "framework/support/sha256.h"

namespace qz7::media {
namespace {

// Building the value byte by byte works at any alignment and on any host byte order: bytes 01 02
// give 0x0201 as uint16_t. The caller makes sure that sizeof(T) bytes are there.
template <class T>
T load_le(const char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

float load_f32(const char* p) { return std::bit_cast<float>(load_le<uint32_t>(p)); }

// Sequential reads over a file in large pieces, never past its end.
class SequentialReader {
 public:
  SequentialReader(const InputFile& f, uint64_t pos) : f_(f), pos_(pos) {}
  // Up to n bytes; fewer only at the end of the file. The view lives until the next call.
  std::string_view take(size_t n) {
    // A refill moves the buffer's contents, which is why an earlier view ends with the next call.
    if (buf_.size() - at_ < n) refill(n);
    const size_t got = std::min(n, buf_.size() - at_);
    std::string_view out(buf_.data() + at_, got);
    at_ += got;
    pos_ += got;
    return out;
  }
  uint64_t position() const { return pos_; }

 private:
  void refill(size_t n) {
    constexpr size_t kPiece = size_t{4} << 20;
    buf_.erase(0, at_);
    at_ = 0;
    // After the erase buf_ starts at file offset pos_, so the unread bytes it holds end here.
    const uint64_t from = pos_ + buf_.size();
    // take refills only when fewer than n bytes are left, so the subtraction cannot wrap.
    buf_ += f_.read_at(from, std::max(kPiece, n - buf_.size()));
  }

  // Held by reference: the file must outlive the reader.
  const InputFile& f_;
  uint64_t pos_;
  std::string buf_;
  size_t at_ = 0;
};

}  // namespace

// No bounds check here: k must be below feature_len(), which can be less than the header's dim.
float FrameRecord::feature(size_t k) const { return half_to_float(load_le<uint16_t>(feat.data() + 2 * k)); }

std::vector<float> FrameRecord::features() const {
  std::vector<float> out(feature_len());
  for (size_t k = 0; k < out.size(); ++k) out[k] = feature(k);
  return out;
}

InputFile::InputFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw SysError(errno, path_);
  struct stat st{};
  if (::fstat(fd_, &st) != 0) {
    // Saved first, because closing may overwrite errno. The close is explicit since a constructor
    // that throws gets no destructor call.
    const int err = errno;
    close();
    throw SysError(err, path_);
  }
  if (S_ISDIR(st.st_mode)) {
    close();
    throw SysError(EISDIR, path_);
  }
  // Anything but a regular file gets size 0, so read_at returns nothing for it.
  size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
  // Without this the moved-from object's destructor would close the descriptor now owned here.
  other.fd_ = -1;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless and lets later reads fail with EBADF.
  fd_ = -1;
}

size_t InputFile::pread_some(char* buf, size_t n, uint64_t offset) const {
  if (fd_ < 0) throw SysError(EBADF, path_);
  // off_t is signed, so a larger offset would turn negative; it counts as past the end instead.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw SysError(errno, path_);
  }
}

std::string InputFile::read_at(uint64_t offset, uint64_t n) const {
  std::string out;
  if (offset >= size_ || n == 0) return out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)));
  // Trims the string if the file has shrunk since it was opened.
  out.resize(read_into(offset, out.data(), out.size()));
  return out;
}

// pread may return less than asked for, so this repeats until n bytes are in or a read gives 0.
// Unlike read_at, it does not limit n by size_.
size_t InputFile::read_into(uint64_t offset, char* dst, size_t n) const {
  size_t done = 0;
  while (done < n) {
    const size_t got = pread_some(dst + done, n - done, offset + done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

namespace {

// What the bytes after the last payload say: the source note, the index checksum
// (compared with front, the digest of everything before the payload area), or stray
// bytes.
void read_tail(ContainerIndex& idx, Sha256& front) {
  const uint64_t size = idx.file.size();
  // UINT64_MAX when the records overflow, which the tests below take as past the end of the file.
  const uint64_t end = payload_offset(idx.ps, payload_end(idx.records));
  auto note_in = [](std::string_view tail) -> std::optional<uint64_t> {
    if (tail.size() != kSourceNoteSize || tail.substr(8) != kSourceTag) return std::nullopt;
    return load_le<uint64_t>(tail.data());
  };
  // The size test comes first so that the subtraction cannot wrap.
  const bool summed = size >= idx.ps + kIndexSumSize &&
                      idx.file.read_at(size - kIndexSumTag.size(), kIndexSumTag.size()) == kIndexSumTag;
  if (summed) {
    // The tag alone says the checksum is there: records damaged anywhere cannot hide it.
    const uint64_t sum_at = size - kIndexSumSize;
    // Set before the tests, so that each early return below leaves a mismatch.
    idx.check = IndexCheck::mismatch;
    // Between the payloads and the checksum there is room for nothing or one note. The first test
    // keeps the subtraction from wrapping.
    if (end > sum_at || sum_at - end > kSourceNoteSize) return;
    const std::string tail = idx.file.read_at(end, sum_at - end);
    if (!tail.empty() && !note_in(tail)) return;
    // The checksum covers the note as well, so it must be hashed before the digest is taken.
    front.update(tail);
    if (digest_bytes(front.digest()) != idx.file.read_at(sum_at, kDigestSize)) return;
    idx.check = IndexCheck::checked;
    idx.source_frames = note_in(tail);
    return;
  }
  if (end >= size) return;  // cut short: the payloads tell
  if (size - end == kSourceNoteSize) idx.source_frames = note_in(idx.file.read_at(end, kSourceNoteSize));
  // Sixteen bytes without the note's tag count as stray, like a tail of any other length.
  if (!idx.source_frames) idx.stray = size - end;
}

}  // namespace

uint64_t payload_end(const std::vector<FrameRecord>& records) {
  uint64_t end = 0;
  for (const FrameRecord& r : records) {
    // Tested by subtraction, as the sum itself could wrap. The maximum is kept because records
    // need not be in payload order: (100, 50) then (0, 100) still gives 150.
    if (r.off > UINT64_MAX - r.ln) return UINT64_MAX;
    end = std::max(end, r.off + r.ln);
  }
  return end;
}

ContainerIndex read_index(const std::string& path) {
  ContainerIndex idx{InputFile(path), {}, {}, 0, 0, 0};
  SequentialReader in(idx.file, 0);
  Sha256 front;  // of every byte before the payload area
  // Everything up to ps must be read through this, or the digest in front would miss bytes. The
  // view it returns lasts only until the next call, hence the string copies below.
  auto take = [&](size_t n) {
    const std::string_view got = in.take(n);
    front.update(got);
    return got;
  };
  if (take(kMagic.size()) != kMagic) throw ValueError(kNotAContainer);
  const std::string_view head = take(kHeaderSize);
  if (head.size() < kHeaderSize) throw FormatError("damaged media container: its header is cut short");
  const uint32_t n = load_le<uint32_t>(head.data());
  idx.dim = static_cast<uint8_t>(head[4]);
  idx.fps = load_f32(head.data() + 5);
  // The records are read one by one: n comes from the file and sizes nothing.
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view fixed = take(kRecordFixedSize);
    if (fixed.size() < kRecordFixedSize)
      throw FormatError("damaged media container: the record of frame " + std::to_string(i) + " is cut short");
    FrameRecord r;
    r.off = load_le<uint64_t>(fixed.data());
    r.ln = load_le<uint32_t>(fixed.data() + 8);
    r.t = load_f32(fixed.data() + 12);
    r.H = load_le<uint16_t>(fixed.data() + 16);
    r.W = load_le<uint16_t>(fixed.data() + 18);
    r.C = static_cast<uint8_t>(fixed[20]);
    r.sha = std::string(take(kDigestSize));
    r.feat = std::string(take(2 * size_t{idx.dim}));
    // Each value takes two bytes, so an odd count would leave half a value at the end.
    if (r.feat.size() % 2)
      throw FormatError("damaged media container: the feature of frame " + std::to_string(i) +
                        " is cut to an odd number of bytes");
    idx.records.push_back(std::move(r));
  }
  idx.gh = std::string(take(kDigestSize));
  // For a whole front part with n = 2 and dim = 64 this is 49 + 2 x 181 = 411.
  idx.ps = in.position();
  read_tail(idx, front);
  return idx;
}

// An unchecked container without stray bytes passes.
void require_intact(const ContainerIndex& idx) {
  if (idx.check == IndexCheck::mismatch)
    throw ValueError("damaged media container: its header and frame records do not match their checksum");
  if (idx.stray)
    throw ValueError("damaged media container: the " + std::to_string(idx.stray) +
                     " bytes after the payload of its last frame are not an index checksum");
}

std::string source_note(uint64_t source_frames) {
  std::string out;
  // Low byte first, as load_le reads it back: 300 is stored as 2C 01 and six zero bytes.
  for (size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>((source_frames >> (8 * i)) & 0xff));
  out.append(kSourceTag);
  return out;
}

std::string read_payload(const InputFile& f, uint64_t ps, uint64_t off, uint64_t ln) {
  return f.read_at(payload_offset(ps, off), ln);
}

}  // namespace qz7::media
