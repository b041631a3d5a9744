// Developer harness of the generic log codec: measures the codec on one file against
// plain xz.
//
// Harness blob: the benchmark framing of framework/support/bench_framing.h with
// every stream of the set, in stream-set order, names in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/log/encoder.h"
#include "framework/support/bench_framing.h"
#include "framework/support/stream_set.h"

namespace qz7::log {

// Largest output of one decode, of one unpacked blob and the memory the xz decoder
// may use: bounds what a hostile blob or stream set can make the process allocate.
inline constexpr size_t kMaxDecodeOutput = size_t{1} << 34;
inline constexpr uint64_t kXzMemLimit = uint64_t{512} << 20;

// The limits a harness blob's payloads decode under: the xz memory limit, and at
// most max_output bytes from all payloads together.
UnframeLimits harness_limits(size_t max_output);

struct RunResult {
  Stats stats;
  std::vector<FramedSize> sizes;  // one per stream, in stream-set order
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
