// Benchmark framing: a stream set packed into one byte string, each stream compressed
// on its own as one xz stream, so a codec's developer command can measure its streams
// without the container. No magic, no codec id, no trailer; held in memory only.
//
// Layout, every number an unsigned varint:
//   count
//   count times: name length, name bytes, payload length, payload (one complete xz
//                stream of the stream's bytes at the preset, CRC-64 check)
//
// The codec modules differ only in which streams they write and how stream names
// become bytes (ASCII, UTF-8 or Latin-1); that choice lives at the Python boundary
// (framework/pybridge/bench_framing.h). Here names are bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/support/stream_set.h"

namespace qz7 {

// Raw and compressed size of one framed stream (the framing bytes around a payload
// are not counted).
struct FramedSize {
  std::string name;
  uint64_t raw = 0;
  uint64_t packed = 0;
};

// Frames the streams in the order given. sizes (if not null) receives one entry per
// stream, in that order. Throws LzmaError("Invalid or unsupported options") for a
// preset liblzma refuses. Thread-safe.
std::string frame_streams(const std::vector<std::pair<std::string_view, std::string_view>>& streams,
                          uint32_t preset, std::vector<FramedSize>* sizes = nullptr);

// Reads a framing back: the streams in the order their names first occur; a name met
// again keeps its first place and takes the later bytes. Name and payload ranges that
// run past the end are cut short there. Bytes after the last payload are ignored.
// Errors: ValueError "truncated varint" / "varint too long" for a cut or overlong
// count or length, LzmaError for a payload that is no complete xz (or .lzma) stream.
// Payloads decode without a memory or output limit: the framing never comes from
// outside the process.
StreamSet unframe_streams(std::string_view blob);

// Walks a framing entry by entry, for bindings that decode names and payloads as
// they go (so failures come in framing order).
class FramingReader {
 public:
  // Reads the count ("truncated varint" / "varint too long").
  explicit FramingReader(std::string_view blob);
  uint64_t count() const { return count_; }
  // The next name's bytes, cut short at the end of the blob.
  std::string_view name();
  // The next payload's bytes (still compressed), cut short at the end of the blob.
  std::string_view payload();

 private:
  std::string_view take();
  std::string_view blob_;
  size_t pos_ = 0;
  uint64_t count_ = 0;
};

}  // namespace qz7
