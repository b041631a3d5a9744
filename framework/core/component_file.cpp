/*
 * Writes component records to disk and reads the same layout back. The writer gathers small pieces
 * in one buffer, hands larger streams straight to the file and commits after the last record. The
 * reader is a cursor: a call consumes bytes from where the previous one stopped, so calls must
 * follow the field order of the layout. Decompression stands apart and takes the data slice and
 * the size that the cursor yielded.
 */
#include "component_file.h"

#include "framework/core/core_errors.h"
#include "framework/support/file_io.h"
#include "framework/support/xz.h"

namespace qz7 {
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Data this small goes into the pending buffer instead of a write of its own.
constexpr size_t kSmallWrite = 64 * 1024;

}  // namespace

void write_component_file(const std::string& output_path, const std::vector<ComponentRecord>& records) {
  AtomicFile file(output_path);
  std::string pending(kComponentMagic);
  put_u32(pending, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) {
    put_u32(pending, static_cast<uint32_t>(r.name.size()));
    pending.append(r.name);
    put_u32(pending, r.clen);
    if (r.compressed.size() < kSmallWrite) {
      pending.append(r.compressed);
    } else {
      // The pending bytes precede this stream in the layout, so they go out first; clearing the
      // buffer keeps them from being written twice.
      file.write(pending);
      pending.clear();
      file.write(r.compressed);
    }
    put_u32(pending, r.olen);
  }
  file.write(pending);
  file.commit();
}

std::string_view ComponentFileReader::magic() { return bytes(static_cast<uint32_t>(kComponentMagic.size())); }

uint32_t ComponentFileReader::u32() {
  // pos_ never passes the end of the file, so this subtraction cannot wrap.
  if (file_.size() - pos_ < 4) throw StructError("unpack requires a buffer of 4 bytes");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(file_[pos_ + i])) << (8 * i);
  pos_ += 4;
  return v;
}

std::string_view ComponentFileReader::bytes(uint32_t n) {
  const size_t take = std::min<size_t>(n, file_.size() - pos_);
  std::string_view out = file_.substr(pos_, take);
  pos_ += take;
  return out;
}

std::optional<std::string> decompress_component(std::string_view cdata, uint32_t olen) {
  XzDecodeLimits limits;
  limits.memlimit = kComponentMemLimit;
  limits.max_output = olen;
  try {
    std::string out = xz_decompress(cdata, limits);
    if (out.size() != olen) return std::nullopt;
    return out;
  } catch (const OutputLimitError&) {
    return std::nullopt;
  }
}

}  // namespace qz7
