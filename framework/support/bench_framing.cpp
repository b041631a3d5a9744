/*
 * Packs named streams into one blob and unpacks them again. The blob is a varint stream count,
 * then for each stream a length-prefixed name and a length-prefixed xz payload. Reading moves one
 * cursor forward through the blob, and a single decoder carries the running output total across
 * payloads.
 */
#include "bench_framing.h"

#include <algorithm>

#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7 {
namespace {

// The range of len bytes at pos, cut short at the end of buf; pos moves past it.
std::string_view take_range(std::string_view buf, size_t& pos, uint64_t len) {
  const size_t start = pos < buf.size() ? pos : buf.size();
  const size_t rest = buf.size() - start;
  // Comparing in 64 bits before the cast keeps a huge length from being truncated.
  const size_t n = len < rest ? static_cast<size_t>(len) : rest;
  pos = len > rest ? buf.size() + 1 : start + n;  // past the end: the next varint read fails
  return buf.substr(start, n);
}

}  // namespace

std::string frame_streams(const std::vector<std::pair<std::string_view, std::string_view>>& streams,
                          uint32_t preset, std::vector<FramedSize>* sizes) {
  std::string out;
  put_varint(out, static_cast<uint64_t>(streams.size()));
  for (const auto& [name, bytes] : streams) {
    const std::string payload = xz_compress(bytes, preset);
    if (sizes) sizes->push_back({std::string(name), bytes.size(), payload.size()});
    put_varint(out, static_cast<uint64_t>(name.size()));
    out.append(name);
    put_varint(out, static_cast<uint64_t>(payload.size()));
    out.append(payload);
  }
  return out;
}

// The count is read at once, which leaves the cursor on the first name; the reader's ranges are
// views into the blob.
FramingReader::FramingReader(std::string_view blob) : blob_(blob) { count_ = read_varint(blob_, pos_); }

std::string_view FramingReader::take() {
  const uint64_t len = read_varint(blob_, pos_);
  return take_range(blob_, pos_, len);
}

std::string_view FramingReader::name() { return take(); }
std::string_view FramingReader::payload() { return take(); }

std::string PayloadDecoder::decode(std::string_view payload) {
  XzDecodeLimits xz;
  xz.memlimit = limits_.memlimit;
  xz.max_output = limits_.max_payload;
  // The cap is the smaller of the payload limit and what the total leaves: with limits 100 and 150
  // and 80 bytes decoded, the next payload may give 70.
  if (limits_.max_total != SIZE_MAX) xz.max_output = std::min(xz.max_output, limits_.max_total - total_);
  std::string out = xz_decompress(payload, xz);
  total_ += out.size();
  return out;
}

StreamSet unframe_streams(std::string_view blob, const UnframeLimits& limits) {
  StreamSet out;
  FramingReader reader(blob);
  PayloadDecoder payloads(limits);
  for (uint64_t i = 0; i < reader.count(); ++i) {
    // The name must be taken before the payload, since both calls advance the same cursor.
    const std::string_view name = reader.name();
    out.put(name, payloads.decode(reader.payload()));
  }
  return out;
}

}  // namespace qz7
