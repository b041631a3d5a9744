#include "harness.h"

#include <algorithm>

#include "codecs/log/decoder.h"
#include "framework/support/format.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7::log {
namespace {

// The bytes of blob at pos, up to len of them (fewer when the blob ends first); pos
// moves on by len, saturating, so that the next read past the end fails.
std::string_view take(std::string_view blob, size_t& pos, uint64_t len) {
  const size_t start = std::min(pos, blob.size());
  const size_t avail = blob.size() - start;
  const size_t n = len < avail ? static_cast<size_t>(len) : avail;
  pos = len > SIZE_MAX - pos ? SIZE_MAX : pos + static_cast<size_t>(len);
  return blob.substr(start, n);
}

}  // namespace

Serialized serialize(const StreamSet& streams, uint32_t preset) {
  Serialized out;
  put_varint(out.blob, static_cast<uint64_t>(streams.items.size()));
  for (const auto& [name, data] : streams.items) {
    std::string packed = xz_compress(data, preset);
    out.sizes.push_back({name, data.size(), packed.size()});
    put_varint(out.blob, static_cast<uint64_t>(name.size()));
    out.blob.append(name);
    put_varint(out.blob, static_cast<uint64_t>(packed.size()));
    out.blob.append(packed);
  }
  return out;
}

StreamSet deserialize(std::string_view blob, size_t max_output) {
  size_t pos = 0;
  const u128 count = read_varint128(blob, pos);
  XzDecodeLimits limits;
  limits.memlimit = kXzMemLimit;
  size_t total = 0;  // bytes unpacked so far, by every entry together
  StreamSet out;
  // Every entry takes at least one byte, so a count beyond the blob fails on reading.
  for (u128 i = 0; i < count; ++i) {
    const uint64_t name_len = read_varint(blob, pos);
    std::string_view name = take(blob, pos, name_len);
    if (!valid_utf8(name)) throw BadStreamName(std::string(name));
    const uint64_t data_len = read_varint(blob, pos);
    std::string_view data = take(blob, pos, data_len);
    limits.max_output = max_output - total;
    std::string unpacked = xz_decompress(data, limits);
    total += unpacked.size();
    out.put(name, std::move(unpacked));
  }
  return out;
}

RunResult measure(FileEncoding encoding, uint32_t preset, size_t max_output) {
  RunResult r;
  r.stats = std::move(encoding.stats);
  r.original = encoding.raw.size();
  Serialized packed = serialize(encoding.streams, preset);
  encoding.streams = {};
  r.sizes = std::move(packed.sizes);
  r.blob = packed.blob.size();
  std::string decoded;
  {
    const StreamSet unpacked = deserialize(packed.blob, max_output);
    const Meta meta = read_meta(unpacked.at("meta"));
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
  std::vector<StreamSize> order = r.sizes;
  std::stable_sort(order.begin(), order.end(), [](const StreamSize& a, const StreamSize& b) { return a.packed > b.packed; });
  for (const StreamSize& s : order)
    lines.push_back("  " + ljust(s.name, 10) + " " + rjust(group(s.raw), 12) + " -> " + rjust(group(s.packed), 10));
  const double whole = static_cast<double>(r.original);
  lines.push_back("QZ-7 generic-log: " + group(r.blob) + "  (" + percent_or_na(static_cast<double>(r.blob), whole, 2) + ")");
  lines.push_back("plain LZMA:       " + group(r.lzma_size) + "  (" + percent_or_na(static_cast<double>(r.lzma_size), whole, 2) + ")");
  lines.push_back(std::string("LOSSLESS: ") + (r.lossless ? "True" : "False"));
  return lines;
}

}  // namespace qz7::log
