// The developer harness report: sizes of the codec's streams against plain xz.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/support/bench_framing.h"
#include "framework/support/stream_set.h"

namespace qz7::ssh {

struct ReportInput {
  std::string input_name;  // last component of the input path
  std::string_view original, decoded;
  Stats stats;  // of the encode
  std::vector<FramedSize> sizes;  // one per stream, in blob order
  uint64_t blob_size = 0;
  uint64_t lzma_size = 0;
  std::string preset;  // as written in the report
};

// The report lines, in order, each without its line break. An empty input prints
// "n/a" for its percentages.
std::vector<std::string> report_lines(const ReportInput& in);

}  // namespace qz7::ssh
