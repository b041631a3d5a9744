// The benchmark framing: a stream set in one byte string, every stream compressed on
// its own with xz, for the codecs' developer command lines (never a container file).
//
//   varint count
//   count times: varint name length, name bytes, varint payload length, payload
//
// Each payload is one complete .xz stream (CRC-64) of the stream's bytes at the
// given preset, byte-identical to lzma.compress(data, preset). There is no header,
// end marker or checksum beyond each xz stream's own. The members of the family
// differ only in which streams they write (a fixed list or every stream, in order)
// and how names are encoded (ASCII, UTF-8 or Latin-1); both choices belong to the
// caller (see py_bench_framing.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::bench_framing {

struct Entry {
  std::string_view name;  // encoded name bytes
  std::string_view data;  // raw stream bytes
};

// Compressed length of each entry, in entry order (framing bytes not counted).
struct PackedSize {
  uint64_t raw = 0;
  uint64_t packed = 0;
};

// Frames entries in order. Throws LzmaError for a preset liblzma refuses,
// std::bad_alloc when liblzma runs out of memory. Thread-safe.
std::string frame(const std::vector<Entry>& entries, uint32_t preset, std::vector<PackedSize>* sizes = nullptr);

// Walks a framing front to back. Byte ranges that run past the end are cut at the
// end and leave the position past it (saturating), so the next varint read fails
// with ValueError "truncated varint"; nothing outside the blob is ever read.
class Reader {
 public:
  explicit Reader(std::string_view blob) : blob_(blob) {}
  // The record count; ValueError "truncated varint" / "varint too long".
  uint64_t count();
  // The next name's bytes (its length read first).
  std::string_view name();
  // The next payload's bytes (its length read first).
  std::string_view payload();

 private:
  std::string_view take(uint64_t n);
  std::string_view blob_;
  size_t pos_ = 0;
};

// Decompresses one payload as lzma.decompress does (.xz or LZMA-alone, streams one
// after another, trailing garbage after a good stream ignored). Output beyond
// max_output is OutputLimitError; errors are LzmaError with the interpreter's texts.
std::string unpack_payload(std::string_view payload, uint64_t max_output);

// The decode ceiling of one payload: the container's, 2^34 bytes.
inline constexpr uint64_t kMaxPayloadOutput = uint64_t(1) << 34;

}  // namespace qz7::bench_framing
