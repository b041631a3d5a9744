/*
 * Measures an encoding by a full round trip: the streams are framed into a blob, unpacked and
 * decoded again, and the result is compared with the raw bytes. Plain xz of the same bytes gives
 * the baseline, and report_lines turns the figures into text. Decoding works from the unpacked
 * blob and not from the encoder's streams, so the verdict covers the framing as well.
 */
#include "harness.h"

#include <algorithm>

#include "codecs/log/decoder.h"
#include "framework/support/format.h"
#include "framework/support/xz.h"

namespace qz7::log {

UnframeLimits harness_limits(size_t max_output) {
  UnframeLimits limits;
  limits.memlimit = kXzMemLimit;
  limits.max_total = max_output;
  return limits;
}

RunResult measure(FileEncoding encoding, uint32_t preset, size_t max_output) {
  RunResult r;
  r.stats = std::move(encoding.stats);
  r.original = encoding.raw.size();
  std::vector<std::pair<std::string_view, std::string_view>> streams;
  for (const auto& [name, data] : encoding.streams.items) streams.emplace_back(name, data);
  const std::string blob = frame_streams(streams, preset, &r.sizes);
  // These views point into encoding.streams, so they are dropped before the next line releases
  // that memory. From here on only the blob holds the encoded data.
  streams.clear();
  encoding.streams = {};
  r.blob = blob.size();
  std::string decoded;
  {
    // The block frees the unpacked streams before the baseline is compressed, which lowers peak
    // memory.
    const StreamSet unpacked = unframe_streams(blob, harness_limits(max_output));
    const LineMeta meta = read_line_meta(unpacked.at("meta"));
    const StreamViews views{unpacked.at("templates"), unpacked.at("flags"), unpacked.at("tids"),
                            unpacked.at("vars"), unpacked.at("verbatim")};
    decoded = decode(meta, views, max_output);
  }
  r.lossless = decoded == encoding.raw;
  r.lzma_size = xz_compress(encoding.raw, preset).size();
  return r;
}

std::vector<std::string> report_lines(const RunResult& r, std::string_view file_name, std::string_view stats_text) {
  std::vector<std::string> lines;
  lines.push_back("\n=== Generic log: " + std::string(file_name) + " ===");
  lines.push_back("Original: " + group(r.original) + "  | " + std::string(stats_text));
  std::vector<FramedSize> order = r.sizes;
  // Being stable, the sort leaves streams of equal packed size in stream-set order, so the report
  // is repeatable.
  std::stable_sort(order.begin(), order.end(), [](const FramedSize& a, const FramedSize& b) { return a.packed > b.packed; });
  for (const FramedSize& s : order)
    lines.push_back("  " + ljust(s.name, 10) + " " + rjust(group(s.raw), 12) + " -> " + rjust(group(s.packed), 10));
  const double whole = static_cast<double>(r.original);
  lines.push_back("QZ-7 generic-log: " + group(r.blob) + "  (" + percent_or_na(static_cast<double>(r.blob), whole, 2) + ")");
  lines.push_back("plain LZMA:       " + group(r.lzma_size) + "  (" + percent_or_na(static_cast<double>(r.lzma_size), whole, 2) + ")");
  lines.push_back(std::string("LOSSLESS: ") + (r.lossless ? "True" : "False"));
  return lines;
}

}  // namespace qz7::log
