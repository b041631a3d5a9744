/*
 * Packs named streams into one byte string, each compressed on its own with xz, and walks such a
 * string again. Reader hands out views into the caller's blob, which must outlive them. Its calls
 * share one position, so count comes first, then name and payload in turn for each record;
 * unpack_payload then decompresses a payload.
 */
#include "bench_framing.h"

#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7::bench_framing {

std::string frame(const std::vector<Entry>& entries, uint32_t preset, std::vector<PackedSize>* sizes) {
  std::string out;
  put_varint(out, static_cast<uint64_t>(entries.size()));
  if (sizes) sizes->clear();
  for (const Entry& e : entries) {
    const std::string payload = xz_compress(e.data, preset);
    if (sizes) sizes->push_back({e.data.size(), payload.size()});
    put_varint(out, static_cast<uint64_t>(e.name.size()));
    out.append(e.name);
    put_varint(out, static_cast<uint64_t>(payload.size()));
    out.append(payload);
  }
  return out;
}

uint64_t Reader::count() { return read_varint(blob_, pos_); }

std::string_view Reader::take(uint64_t n) {
  // Clamped because substr throws std::out_of_range for a start beyond the end.
  const size_t start = pos_ < blob_.size() ? pos_ : blob_.size();
  const size_t avail = blob_.size() - start;
  const std::string_view out = blob_.substr(start, n < avail ? static_cast<size_t>(n) : avail);
  // Advances by the length asked for, not the length found: with 10 bytes, pos_ 8 and n 5, the
  // view has 2 bytes and pos_ becomes 13. Saturating keeps a huge n from wrapping back into the
  // blob.
  pos_ = n >= SIZE_MAX - pos_ ? SIZE_MAX : pos_ + static_cast<size_t>(n);
  return out;
}

std::string_view Reader::name() { return take(read_varint(blob_, pos_)); }

std::string_view Reader::payload() { return take(read_varint(blob_, pos_)); }

std::string unpack_payload(std::string_view payload, uint64_t max_output) {
  XzDecodeLimits limits;
  limits.max_output = max_output < SIZE_MAX ? static_cast<size_t>(max_output) : SIZE_MAX;
  return xz_decompress(payload, limits);
}

}  // namespace qz7::bench_framing
