// Codec 9 (domain dicom): a DICOM file split at the value of its PixelData element.
//
// Stream set of mode 0: meta (the byte 0x00), raw (the whole file). Stream set of
// mode 1: meta, pre (the bytes before the pixel value), suf (the bytes after it),
// pix (the pixel payload). The mode-1 meta record is 0x01, the transform id and the
// decode class (one byte each), the varints rows, cols, samples, bits and padlen,
// then padlen bytes of pad: the part of the pixel value after the pixel region. The
// file is pre + (region rebuilt from pix) + pad + suf.
//
// This header holds the plain C++ half of the codec: locating the value, sizing the
// region, choosing the byte-level transform and reading the meta record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codecs/dicom/pixel_transforms.h"
#include "framework/support/varint.h"

namespace qz7::dicom {

// Image values (rows, cols, samples, bits) the meta record can carry: the varint
// reader takes back values below 2^70 only.
inline constexpr u128 kImageValueLimit = u128{1} << 70;

// Largest pixel region an image-codec payload may stand for. The encoder offers no
// image candidate above it and the decoder refuses a payload that declares more, so
// a small hostile payload cannot make the image decoder allocate without bound.
inline constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// The image values of a file or a meta record.
struct ImageValues {
  u128 rows = 0;
  u128 cols = 0;
  u128 samples = 1;
  u128 bits = 8;
};

// The offset of pd in raw when it occurs there exactly once, counting matches
// without overlap (after a match the scan resumes behind it); nullopt otherwise.
// Stops at the second match. pd must not be empty.
std::optional<size_t> locate_unique(std::string_view raw, std::string_view pd);

// rows × cols × samples × max(1, bits / 8): the bytes of one frame as the encoder
// sizes the region; nullopt when the product passes 2^128 (larger than any file).
std::optional<u128> expected_size(const ImageValues& v);

// Whether the encoder may offer transforms other than raw, and an image candidate:
// bits 8 or 16, rows, cols and samples positive, and a region of exactly the
// expected size. The decoder rebuilds exactly these cases.
bool transforms_admissible(const ImageValues& v, size_t region_size);

// rows × cols × samples × (1 when bits is 8, else 2): the payload length the
// decoder requires of a byte-level transform other than raw, and the region an
// image-codec payload must decode to; nullopt on overflow.
std::optional<u128> decoded_region_size(const ImageValues& v);

// The byte-level candidate chosen for a region.
struct ByteLevelChoice {
  int tid = T_RAW;
  std::string payload;  // empty for T_RAW: the payload is the region itself
  uint64_t size = 0;    // its xz size at preset 6
};

// The size trials of every byte-level transform of one region, each on a thread of
// its own: raw, horizontal delta, vertical delta and, for 16-bit elements, the byte
// planes, each compressed in full with xz preset 6 (CRC-64) only to measure it. The
// trials start when the object is built, so the caller may do other work (the image
// candidates) before it asks for the result.
//
// REQUIRES: the region fills whole rows of w elements of elem bytes (1 or 2), and
// it stays valid until result() returns or the object is destroyed.
class ByteLevelTrials {
 public:
  ByteLevelTrials(std::string_view region, size_t w, size_t elem);
  ~ByteLevelTrials();  // waits for the trials still running
  ByteLevelTrials(const ByteLevelTrials&) = delete;
  ByteLevelTrials& operator=(const ByteLevelTrials&) = delete;

  // Waits for every trial; the candidate of the smallest size, the earliest of equal
  // sizes. Rethrows the first trial's error (std::bad_alloc, LzmaError). Call once.
  ByteLevelChoice result();

 private:
  struct Trial {
    int tid;
    std::string payload;
    uint64_t size = 0;
    std::exception_ptr error;
  };
  void join();
  std::vector<Trial> trials_;
  std::vector<std::thread> threads_;
};

// The mode-1 meta record as read back.
struct MetaRecord {
  int tid = 0;
  int dc = 0;
  ImageValues values;
  std::string_view pad;  // into the record; shorter than padlen when the record ends first
};

// Reads a mode-1 meta record (first byte 0x01, checked by the caller). Throws
// IndexError "index out of range" for a record shorter than 3 bytes, ValueError
// "truncated varint" / "varint too long" for a bad varint.
MetaRecord read_meta(std::string_view meta);

// The pixel region of a byte-level payload (decode class other than 1) whose tid is
// not T_RAW (a T_RAW payload is the region itself): the inverse of tid, after the
// size check. Throws ValueError
// "dicom: pixel size mismatch" when rows, cols or samples is 0 or the payload length
// is not decoded_region_size, "dicom: pixel reconstruction too large" when memory
// runs out.
std::string byte_level_region(const MetaRecord& m, std::string_view pix);

// The check made before an image-codec payload is decoded: ValueError "dicom: pixel
// size mismatch" when its header is unreadable or declares another size than
// decoded_region_size, "dicom: pixel reconstruction too large" when that size passes
// kMaxImageBytes. Returns the size the decoded region must have.
uint64_t check_image_payload(const MetaRecord& m, std::string_view pix);

}  // namespace qz7::dicom
