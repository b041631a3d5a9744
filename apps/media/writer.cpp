/*
 * Gathers payloads and their records in memory and lays them out as a container. add keeps the
 * payload bytes, lengths and records in step; pack_front turns them into the front, deriving each
 * offset from the lengths before it; write puts the front, payloads, optional note and checksum in
 * the file. The range checks run in pack_front, which write calls before it creates the
 * AtomicFile, so a value that does not fit leaves the destination untouched.
 */
#include "writer.h"

#include <bit>
#include <cmath>
#include <string>

#include "apps/media/errors.h"
#include "framework/support/file_io.h"

namespace qz7::media {
namespace {

// Shifting makes the byte order independent of the host: the 16-bit value 0x0102 becomes 02 01.
template <class T>
void put_le(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A value packed as float32, as the interpreter's struct 'f' packs it.
void put_f32(std::string& out, double v) {
  const float f = static_cast<float>(v);
  // An infinite input is stored as infinity and NaN passes too; a finite value such as 1e39, which
  // the cast turned into infinity, is refused.
  if (std::isinf(f) && !std::isinf(v)) throw FloatOverflowError("float too large to pack with f format");
  put_le(out, std::bit_cast<uint32_t>(f));
}

// Without the check, the cast would wrap a height of 65536 to 0.
uint16_t fit_u16(int64_t v) {
  if (v < 0 || v > 65535) throw FormatError("ushort format requires 0 <= number <= 65535");
  return static_cast<uint16_t>(v);
}

uint8_t fit_u8(int64_t v) {
  if (v < 0 || v > 255) throw FormatError("ubyte format requires 0 <= number <= 255");
  return static_cast<uint8_t>(v);
}

uint32_t fit_u32(uint64_t v) {
  if (v > UINT32_MAX) throw FormatError("'I' format requires 0 <= number <= 4294967295");
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string zero_feature() { return std::string(2 * kFeatureDim, '\0'); }

void ContainerBuilder::add(std::string_view payload, PendingRecord rec) {
  payload_.append(payload);
  lengths_.push_back(payload.size());
  records_.push_back(std::move(rec));
}

std::string ContainerBuilder::pack_front() const {
  std::string out;
  out.reserve(payload_start());
  out.append(kMagic);
  put_le(out, fit_u32(records_.size()));
  out.push_back(static_cast<char>(kFeatureDim));
  put_f32(out, fps_);
  // Offsets count from the payload start: payloads of 10, 20 and 5 bytes get 0, 10 and 30.
  uint64_t off = 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    const PendingRecord& r = records_[i];
    put_le(out, off);
    put_le(out, fit_u32(lengths_[i]));
    put_f32(out, r.t);
    put_le(out, fit_u16(r.H));
    put_le(out, fit_u16(r.W));
    out.push_back(static_cast<char>(fit_u8(r.C)));
    out.append(digest_bytes(r.sha));
    if (r.feat.size() != 2 * kFeatureDim)
      throw ValueError("feature of frame " + std::to_string(i) + " is not 64 values");
    out.append(r.feat);
    off += lengths_[i];
  }
  out.append(digest_bytes(sha256(payload_)));
  return out;
}

uint64_t ContainerBuilder::write(const std::string& path, const std::string& second_name) const {
  const std::string front = pack_front();
  const std::string note = source_frames_ ? source_note(*source_frames_) : std::string();
  // The sum covers the front and the note, not the payloads; those are bound to it through the
  // global digest that ends the front.
  Sha256 sum;
  sum.update(front);
  sum.update(note);
  AtomicFile out(path);
  if (!second_name.empty()) out.also_replace(second_name);
  out.write(front);
  out.write(payload_);
  out.write(note);
  out.write(digest_bytes(sum.digest()));
  out.write(kIndexSumTag);
  out.commit();
  return file_size(path);
}

}  // namespace qz7::media
