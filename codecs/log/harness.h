// Developer harness of the generic log codec: measures the codec on one file against
// plain xz.
//
// Harness blob (in memory only, never a container): varint(N), then per stream, in
// stream-set order, varint(name length in UTF-8 bytes), the name, varint(length of
// the compressed data) and the stream compressed as one complete xz stream at the
// given preset. No magic, version or checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/log/encoder.h"
#include "framework/support/errors.h"
#include "framework/support/stream_set.h"

namespace qz7::log {

// Largest output of one decode, of one unpacked blob and the memory the xz decoder
// may use: bounds what a hostile blob or stream set can make the process allocate.
inline constexpr size_t kMaxDecodeOutput = size_t{1} << 34;
inline constexpr uint64_t kXzMemLimit = uint64_t{512} << 20;

struct StreamSize {
  std::string name;
  size_t raw;     // bytes of the stream
  size_t packed;  // bytes of its xz data in the blob
};

struct Serialized {
  std::string blob;
  std::vector<StreamSize> sizes;  // one per stream, in stream-set order
};

// Packs a stream set (names already UTF-8). Throws LzmaError for a preset the xz
// encoder refuses, unless the set is empty.
Serialized serialize(const StreamSet& streams, uint32_t preset);

// A stream name in a blob that is not valid UTF-8; name holds its bytes.
struct BadStreamName : Error {
  explicit BadStreamName(std::string bytes) : Error("stream name is not valid UTF-8"), name(std::move(bytes)) {}
  std::string name;
};

// Unpacks a blob, entry by entry. Lengths pointing past the end take what is there;
// the next read then fails. Errors: ValueError "truncated varint" / "varint too
// long", BadStreamName, LzmaError for damaged data, OutputLimitError beyond
// max_output bytes unpacked by all entries together. Bytes after the last entry are
// ignored; a name that
// occurs twice keeps its first place and its last data.
StreamSet deserialize(std::string_view blob, size_t max_output = kMaxDecodeOutput);

struct RunResult {
  Stats stats;
  std::vector<StreamSize> sizes;
  size_t original = 0;   // bytes the stream set stands for
  size_t blob = 0;       // harness blob length
  size_t lzma_size = 0;  // plain xz of the original at the same preset
  bool lossless = false;
};

// The measuring steps after encode: pack, unpack, decode afresh (the unpacking and the
// decode each capped at max_output bytes), compare, and compress the original as one
// plain xz stream.
RunResult measure(FileEncoding encoding, uint32_t preset, size_t max_output = kMaxDecodeOutput);

// The report lines: header (after an empty line), original size with the statistics
// (stats_text is their mapping notation), one line per stream, largest compressed
// first, the codec and baseline sizes with their percentages ("n/a" for an empty
// original), and the verdict. file_name is the last path component of the input.
std::vector<std::string> report_lines(const RunResult& result, std::string_view file_name,
                                      std::string_view stats_text);

}  // namespace qz7::log
