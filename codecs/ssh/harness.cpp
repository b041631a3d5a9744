/*
 * Packs named streams into one blob and splits such a blob again. Writing compresses each stream
 * separately and puts a varint length before each name and payload. Reading walks the same layout
 * with a single cursor, pos, which the varint reader and take both move forward.
 */
#include "harness.h"

#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7::ssh {
namespace {

constexpr uint64_t kPayloadMemlimit = uint64_t{1} << 30;
constexpr uint64_t kPayloadMaxOutput = uint64_t{1} << 34;

// The bytes from pos up to pos + len, fewer when the blob ends first.
std::string_view take(std::string_view blob, size_t& pos, u128 len) {
  // The comparison is made in 128 bits, so the cast only happens once len is known to fit. With 10
  // bytes, pos 7 and len 5, the result is 3 bytes and pos becomes 10.
  const size_t n = len < blob.size() - pos ? static_cast<size_t>(len) : blob.size() - pos;
  std::string_view out = blob.substr(pos, n);
  pos += n;
  return out;
}

}  // namespace

Packed pack_streams(const std::vector<std::pair<std::string_view, std::string_view>>& streams, uint32_t preset) {
  Packed out;
  put_varint(out.blob, static_cast<uint64_t>(streams.size()));
  for (const auto& [name, data] : streams) {
    const std::string payload = xz_compress(data, preset);
    // Counts the xz payload only; the names and varints make the blob larger than the sum of these
    // sizes.
    out.sizes.push_back({std::string(name), data.size(), payload.size()});
    put_varint(out.blob, static_cast<uint64_t>(name.size()));
    out.blob.append(name);
    put_varint(out.blob, static_cast<uint64_t>(payload.size()));
    out.blob.append(payload);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> unpack_streams(std::string_view blob) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The count is not trusted: the loop ends at the first record that is not there.
  const u128 count = read_varint128(blob, pos);
  XzDecodeLimits limits;
  limits.memlimit = kPayloadMemlimit;
  limits.max_output = kPayloadMaxOutput;
  for (u128 i = 0; i < count; ++i) {
    const u128 name_len = read_varint128(blob, pos);
    std::string name(take(blob, pos, name_len));
    // Read as unsigned char because plain char may be signed, and then no byte would compare as
    // 0x80 or more.
    for (unsigned char c : name)
      if (c >= 0x80) throw NonAsciiName(std::move(name));
    const u128 payload_len = read_varint128(blob, pos);
    const std::string_view payload = take(blob, pos, payload_len);
    out.emplace_back(std::move(name), xz_decompress(payload, limits));
  }
  return out;
}

}  // namespace qz7::ssh
