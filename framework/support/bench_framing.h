// Benchmark framing (the developer harness blob): a stream set packed into one byte
// string, each stream compressed on its own as one xz stream, so that a codec's
// developer command can measure its streams without the container. No magic, no
// codec id, no checksum beyond each xz stream's own; held in memory only, never a
// file.
//
// Layout, every number an unsigned varint:
//   count
//   count times: name length, name bytes, payload length, payload (one complete xz
//                stream of the stream's bytes at the preset, CRC-64 check,
//                byte-identical to lzma.compress(data, preset))
//
// The codecs' members of this family share the layout and differ only in which
// streams they write (a fixed list or every stream, in order), how names become
// bytes (ASCII, UTF-8 or Latin-1) and the limits their payloads decode under. Those
// choices belong to the caller; framework/pybridge/bench_framing.h binds them on
// Python objects. Here names are bytes.
#pragma once

#include <cstddef>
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
// preset liblzma refuses, std::bad_alloc when liblzma runs out of memory.
// Thread-safe.
std::string frame_streams(const std::vector<std::pair<std::string_view, std::string_view>>& streams,
                          uint32_t preset, std::vector<FramedSize>* sizes = nullptr);

// Walks a framing entry by entry, for callers that decode names and payloads as they
// go (so failures come in framing order). Name and payload ranges that run past the
// end are cut short there, and the next varint read then fails; nothing outside the
// blob is ever read. Bytes after the last payload are never looked at.
class FramingReader {
 public:
  // Reads the count: ValueError "truncated varint" / "varint too long" (a count of
  // 2^64 or more reads as 2^64 - 1; the entries run out long before).
  explicit FramingReader(std::string_view blob);
  uint64_t count() const { return count_; }
  // The next name's bytes (its length read first, with the count's errors).
  std::string_view name();
  // The next payload's bytes, still compressed (its length read first).
  std::string_view payload();

 private:
  std::string_view take();
  std::string_view blob_;
  size_t pos_ = 0;
  uint64_t count_ = 0;
};

// The limits payloads decode under. The defaults set none: right for a framing the
// process has just made itself.
struct UnframeLimits {
  uint64_t memlimit = UINT64_MAX;  // xz decoder memory: LzmaError "Memory usage limit exceeded"
  size_t max_payload = SIZE_MAX;   // output of any one payload
  size_t max_total = SIZE_MAX;     // output of all payloads together, replaced ones included
};

// Decompresses the payloads of one framing in turn, as lzma.decompress does (.xz or
// LZMA-alone, streams one after another, trailing garbage after a good stream
// ignored), counting their output against the limits.
class PayloadDecoder {
 public:
  explicit PayloadDecoder(const UnframeLimits& limits) : limits_(limits) {}
  // Errors: LzmaError with the interpreter's texts for a payload that is no complete
  // xz stream, OutputLimitError for output beyond either limit.
  std::string decode(std::string_view payload);

 private:
  UnframeLimits limits_;
  size_t total_ = 0;
};

// Reads a framing back: the streams in the order their names first occur; a name met
// again keeps its first place and takes the later bytes. Errors: those of
// FramingReader and PayloadDecoder, in framing order.
StreamSet unframe_streams(std::string_view blob, const UnframeLimits& limits = {});

}  // namespace qz7
