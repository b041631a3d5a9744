// The NDJSON codecs' developer benchmark: encode a file, frame the stream set with
// per-stream xz (framework/support/bench_framing.h), read it back, decode it with a
// fresh decoder, compare with the input and with plain xz of the same bytes, and
// report. Both codecs share this routine; they differ in their labels and in the
// last count of the counts line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_common/tape_replay.h"
#include "framework/support/bench_framing.h"
#include "framework/support/stream_set.h"

namespace qz7::json {

// What an encode hands the benchmark: the stream set, its counts and the exact bytes
// it stands for (the scope).
struct Encoded {
  StreamSet streams;
  Stats stats;
  std::string raw;
};

// The labels of one codec's report.
struct BenchLabels {
  std::string title;    // "Lossless JSON v2 (shredded)"
  std::string product;  // "QZ-7 v2"
  bool derived = false; // counts line ends with "derived leaves" (else "keys")
};

struct BenchResult {
  std::vector<FramedSize> sizes;  // in stream-set order
  uint64_t blob_size = 0;
  uint64_t lzma_size = 0;
  bool lossless = false;
  std::string decoded;
};

// Frames enc.streams at preset, unframes them, decodes them with decode and measures
// plain xz of enc.raw. Throws what framing, decoding or xz throw.
BenchResult run_bench(const Encoded& enc, uint32_t preset,
                      const std::function<std::string(const StreamViews&)>& decode);

// The report lines (each printed with one "\n" after it). input_name is the last
// component of the input path, scope_text "full file" or "first N lines". An empty
// scope shows its shares as "n/a".
std::vector<std::string> bench_report(const BenchLabels& labels, std::string_view input_name,
                                      std::string_view scope_text, uint32_t preset, const Encoded& enc,
                                      const BenchResult& result);

}  // namespace qz7::json
