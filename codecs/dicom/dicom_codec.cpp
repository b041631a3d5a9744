/*
 * Cuts out pixel data, picks the transform that compresses best and checks stored sizes on the way
 * back. For encoding, locate_unique finds the cut, transforms_admissible tests the geometry and
 * ByteLevelTrials compares candidates. For decoding, read_meta supplies the values that
 * byte_level_region or check_image_payload must match against the payload.
 */
#include "codecs/dicom/dicom_codec.h"

#include <cstring>
#include <new>

#include "codecs/dicom/image_header.h"
#include "framework/support/errors.h"
#include "framework/support/xz.h"

namespace qz7::dicom {
namespace {

// a × b × c × d, nullopt when it passes 2^128.
std::optional<u128> product(u128 a, u128 b, u128 c, u128 d) {
  u128 r;
  // Stops at the first overflow, so a later zero factor does not turn the result into 0.
  if (__builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r) || __builtin_mul_overflow(r, d, &r))
    return std::nullopt;
  return r;
}

// The preset of the size trials: only the order of the sizes matters.
constexpr uint32_t kTrialPreset = 6;

}  // namespace

std::optional<size_t> locate_unique(std::string_view raw, std::string_view pd) {
  const void* first = memmem(raw.data(), raw.size(), pd.data(), pd.size());
  if (!first) return std::nullopt;
  const size_t at = static_cast<size_t>(static_cast<const char*>(first) - raw.data());
  const size_t rest = at + pd.size();
  if (memmem(raw.data() + rest, raw.size() - rest, pd.data(), pd.size())) return std::nullopt;
  return at;
}

std::optional<u128> expected_size(const ImageValues& v) {
  // Bits 12 count as one byte here but as two in decoded_region_size; both agree for 8 and 16, the
  // depths transforms_admissible accepts.
  const u128 width = v.bits / 8 > 1 ? v.bits / 8 : 1;
  return product(v.rows, v.cols, v.samples, width);
}

bool transforms_admissible(const ImageValues& v, size_t region_size) {
  if ((v.bits != 8 && v.bits != 16) || v.rows == 0 || v.cols == 0 || v.samples == 0) return false;
  const auto expected = expected_size(v);
  return expected && *expected == region_size;
}

std::optional<u128> decoded_region_size(const ImageValues& v) {
  return product(v.rows, v.cols, v.samples, v.bits == 8 ? 1 : 2);
}

ByteLevelTrials::ByteLevelTrials(std::string_view region, size_t w, size_t elem) {
  // All trials are added before a thread starts, since each thread keeps a reference into trials_.
  // The region's bytes must outlive the threads.
  trials_.push_back({T_RAW, {}, 0, nullptr});
  trials_.push_back({T_HDELTA, {}, 0, nullptr});
  trials_.push_back({T_VDELTA, {}, 0, nullptr});
  if (elem == 2) trials_.push_back({T_BYTEPLANE, {}, 0, nullptr});
  threads_.reserve(trials_.size());
  try {
    for (Trial& t : trials_) {
      threads_.emplace_back([&t, region, w, elem] {
        try {
          if (t.tid == T_RAW) {
            t.size = xz_compress(region, kTrialPreset).size();
          } else {
            t.payload = forward_transform(t.tid, region, w, elem);
            t.size = xz_compress(t.payload, kTrialPreset).size();
          }
        } catch (...) {
          // An exception leaving a thread would end the process, so it is kept for result to
          // rethrow.
          t.error = std::current_exception();
          std::string().swap(t.payload);
        }
      });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // calls std::terminate.
    join();
    throw;
  }
}

ByteLevelTrials::~ByteLevelTrials() { join(); }

void ByteLevelTrials::join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

ByteLevelChoice ByteLevelTrials::result() {
  join();
  for (const Trial& t : trials_)
    if (t.error) std::rethrow_exception(t.error);
  Trial* best = &trials_.front();
  for (Trial& t : trials_)
    if (t.size < best->size) best = &t;  // strictly smaller: the earliest of equal sizes stays
  // The payload is moved out, so call this once. For T_RAW it is empty and the region itself is
  // the payload.
  return {best->tid, std::move(best->payload), best->size};
}

MetaRecord read_meta(std::string_view meta) {
  if (meta.size() < 3) throw IndexError("index out of range");
  MetaRecord m;
  m.tid = static_cast<unsigned char>(meta[1]);
  m.dc = static_cast<unsigned char>(meta[2]);
  size_t pos = 3;
  m.values.rows = read_varint128(meta, pos);
  m.values.cols = read_varint128(meta, pos);
  m.values.samples = read_varint128(meta, pos);
  m.values.bits = read_varint128(meta, pos);
  const u128 padlen = read_varint128(meta, pos);
  const size_t left = meta.size() - pos;
  // Clamped to what is left: a length of 10 with 4 bytes remaining gives 4. Comparing as 128-bit
  // comes before narrowing.
  m.pad = meta.substr(pos, padlen < left ? static_cast<size_t>(padlen) : left);
  return m;
}

std::string byte_level_region(const MetaRecord& m, std::string_view pix) {
  const ImageValues& v = m.values;
  // Once the product equals pix.size() with no zero factor, rows, cols and samples each fit in
  // size_t.
  const auto need = decoded_region_size(v);
  if (v.rows == 0 || v.cols == 0 || v.samples == 0 || !need || *need != pix.size())
    throw ValueError("dicom: pixel size mismatch");
  try {
    return untransform(m.tid, pix, v.cols, v.samples, v.bits);
  } catch (const std::bad_alloc&) {
    throw ValueError("dicom: pixel reconstruction too large");
  }
}

uint64_t check_image_payload(const MetaRecord& m, std::string_view pix) {
  // Only the header is read here, so a wrong or oversized image is refused before its pixels are
  // decoded.
  const auto declared = read_image_header(pix);
  const auto need = decoded_region_size(m.values);
  if (!declared || !need || declared->bytes() != *need) throw ValueError("dicom: pixel size mismatch");
  if (*need > kMaxImageBytes) throw ValueError("dicom: pixel reconstruction too large");
  return static_cast<uint64_t>(*need);
}

}  // namespace qz7::dicom
