// The component file: an ordered list of named, xz-compressed components.
//
// Layout (every integer unsigned 32-bit little-endian, no padding):
//   magic "QZ7FRM1" (7 bytes), num (count of records), then num records of
//   nlen, name (nlen bytes of UTF-8), clen, cdata (clen bytes: one .xz stream),
//   olen (length of the data once decompressed).
// The file ends after the last record; there is no end marker and no checksum
// beyond each .xz stream's own CRC-64. Bytes after the last record are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7 {

inline constexpr std::string_view kComponentMagic{"QZ7FRM1", 7};

// One record as the writer lays it out. The sizes are written as given; nothing
// is recomputed from the data.
struct ComponentRecord {
  std::string_view name;        // UTF-8
  uint32_t clen = 0;            // compressed size as the component reports it
  std::string_view compressed;  // the .xz stream
  uint32_t olen = 0;            // raw size as the component reports it
};

// Writes the file through a temporary file in the destination's folder, renamed
// over output_path only once complete: a failure leaves any earlier file intact.
// Holds no copy of the file. Throws SysError.
void write_component_file(const std::string& output_path, const std::vector<ComponentRecord>& records);

// Walks the bytes of a component file field by field. Never reads outside them.
class ComponentFileReader {
 public:
  explicit ComponentFileReader(std::string_view file) : file_(file) {}

  // The first 7 bytes, fewer when the file is shorter.
  std::string_view magic();
  // One 4-byte field; StructError("unpack requires a buffer of 4 bytes") when the
  // file ends inside it.
  uint32_t u32();
  // Up to n bytes: fewer when the file ends first (the short read shows at the next
  // field or in decompression).
  std::string_view bytes(uint32_t n);

 private:
  std::string_view file_;
  size_t pos_ = 0;
};

// Decoder memory ceiling of a record: above what any preset (extreme included)
// needs, far below what a crafted header can ask for.
inline constexpr uint64_t kComponentMemLimit = 128ull << 20;

// The decompressed data of one record, or nullopt when it does not hold exactly
// olen bytes. Decoding stops one byte past olen, so a record never yields more than
// it declares. Throws LzmaError for data that is not a sound xz (or LZMA-alone)
// stream, std::bad_alloc when memory runs out.
std::optional<std::string> decompress_component(std::string_view cdata, uint32_t olen);

}  // namespace qz7
