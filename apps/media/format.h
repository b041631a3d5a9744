// The media container file and its index reader.
//
// Layout (little-endian, nothing aligned or padded):
//   magic "QZ7VID01" | n u32 | dim u8 | fps f32
//   n records: off u64 | ln u32 | t f32 | H u16 | W u16 | C u8 | sha[32] | feat: dim x binary16
//   gh[32]: SHA-256 of the payload area
//   payload area (starts at ps = 49 + n x (53 + 2 dim)): the payloads back to back
//   source note (optional, 16 bytes): frames of the source video u64 | "QZ7VSRC1"
//   index checksum (40 bytes): SHA-256 of everything before the payload area, then of
//     the source note when there is one | "QZ7VSUM1"
// `off` counts from ps. Every writer stores dim = 64, so a record takes 181 bytes.
// The source note follows the last payload of a container built from a video by the
// media command line, which keeps at most a fixed number of its frames. The index
// checksum ends every container written now: the payloads have their digests, and it
// covers every other byte an answer rests on. Containers written before it end with
// their last payload or their source note; readers take them as unchecked. Readers
// that do not know the note or the checksum take them for bytes after the last
// payload, which nothing reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::media {

inline constexpr std::string_view kMagic = "QZ7VID01";
inline constexpr size_t kHeaderSize = 9;         // n, dim, fps
inline constexpr size_t kRecordFixedSize = 21;   // off, ln, t, H, W, C
inline constexpr size_t kDigestSize = 32;
inline constexpr unsigned kFeatureDim = 64;
inline constexpr size_t kRecordSize = kRecordFixedSize + kDigestSize + 2 * kFeatureDim;  // 181
inline constexpr size_t kFrontSize = kMagic.size() + kHeaderSize + kDigestSize;          // 49

inline constexpr const char* kNotAContainer = "not a QZ-7 media container";

inline constexpr std::string_view kSourceTag = "QZ7VSRC1";
inline constexpr size_t kSourceNoteSize = 8 + kSourceTag.size();

inline constexpr std::string_view kIndexSumTag = "QZ7VSUM1";
inline constexpr size_t kIndexSumSize = kDigestSize + kIndexSumTag.size();

// The source note: the frame count, then kSourceTag.
std::string source_note(uint64_t source_frames);

// One frame record as stored.
struct FrameRecord {
  uint64_t off = 0;
  uint32_t ln = 0;
  float t = 0;
  uint16_t H = 0;
  uint16_t W = 0;
  uint8_t C = 0;
  std::string sha;   // 32 bytes; fewer when the file ends inside it
  std::string feat;  // the raw binary16 bytes, 2 x dim; fewer (an even count) when cut short

  size_t feature_len() const { return feat.size() / 2; }
  // Value k of the feature, widened exactly to single precision.
  float feature(size_t k) const;
  std::vector<float> features() const;
};

// A file open for reading (a container, a raw video), closed when the object goes
// away. Reads are
// positioned (pread) and never allocate more than the bytes the file holds.
class InputFile {
 public:
  // Opens path; SysError when it cannot be opened or is a directory.
  explicit InputFile(std::string path);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;

  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Size when opened.
  uint64_t size() const { return size_; }
  // Up to n bytes from offset; fewer (possibly none) where the file ends.
  std::string read_at(uint64_t offset, uint64_t n) const;
  // Reads up to n bytes from offset into dst; returns how many (fewer only at the end).
  size_t read_into(uint64_t offset, char* dst, size_t n) const;
  // Feeds up to n bytes from offset, in pieces, to sink(std::string_view); returns the
  // number of bytes fed. Holds at most one piece in memory.
  template <class Sink>
  uint64_t stream_at(uint64_t offset, uint64_t n, Sink&& sink) const;

 private:
  size_t pread_some(char* buf, size_t n, uint64_t offset) const;

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// What the index checksum says of a container's header, records, global digest and
// source note.
enum class IndexCheck {
  unchecked,  // no checksum: written before containers carried one
  checked,    // they match the checksum
  mismatch,   // the file ends with a checksum they do not match
};

// What the index reader returns: the open file, the records, the stored global digest,
// the payload start and the stored rate, with what the index checksum says.
struct ContainerIndex {
  InputFile file;
  std::vector<FrameRecord> records;
  std::string gh;      // 32 bytes; fewer when the file ends inside it
  uint64_t ps = 0;     // absolute offset of the payload area
  float fps = 0;
  unsigned dim = 0;    // feature length from the header
  IndexCheck check = IndexCheck::unchecked;
  // Bytes after the last payload (and the source note) of an unchecked container, where
  // no writer puts any: the remains of a damaged checksum, or bytes appended.
  uint64_t stray = 0;
  // The frame count of the source video, from the source note.
  std::optional<uint64_t> source_frames;
};

// Reads the header, all records and the global digest of the container at path, its
// source note and its index checksum; no payload byte. ValueError kNotAContainer
// without the magic; FormatError for a header or record fixed part cut short or a
// feature of an odd byte count. A digest or feature cut short by the end of the file
// is kept as far as it was read. A checksum that does not match, or stray bytes, are
// reported in check and stray, not raised: require_intact does that.
ContainerIndex read_index(const std::string& path);

// ValueError naming the damage when the index does not match its checksum or the file
// holds stray bytes after its last payload.
void require_intact(const ContainerIndex& idx);

// The end of the payload area its records place, counted from ps (UINT64_MAX when an
// offset and length overflow).
uint64_t payload_end(const std::vector<FrameRecord>& records);

// The payload bytes of a record: ln bytes at ps + off, fewer where the file ends and
// none when that offset lies past the end (or overflows).
std::string read_payload(const InputFile& f, uint64_t ps, uint64_t off, uint64_t ln);

// The absolute offset ps + off, or UINT64_MAX when it overflows (reads as empty).
inline uint64_t payload_offset(uint64_t ps, uint64_t off) {
  return off > UINT64_MAX - ps ? UINT64_MAX : ps + off;
}

// ---- templates ----

template <class Sink>
uint64_t InputFile::stream_at(uint64_t offset, uint64_t n, Sink&& sink) const {
  constexpr size_t kPiece = size_t{1} << 20;
  if (offset >= size_) return 0;
  uint64_t left = std::min<uint64_t>(n, size_ - offset);
  std::string buf(static_cast<size_t>(std::min<uint64_t>(left, kPiece)), '\0');
  uint64_t done = 0;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    const size_t got = pread_some(buf.data(), want, offset + done);
    if (got == 0) break;
    sink(std::string_view(buf.data(), got));
    done += got;
    left -= got;
  }
  return done;
}

}  // namespace qz7::media
