// The reversible byte-level transforms of a native DICOM pixel region, and their
// inverses.
//
// The region is read as a flat run of elements: unsigned 16-bit little-endian when
// the allocated bit count is 16, single bytes for every other count (8, but also 1,
// 12, 24, 32, ...), and laid out row-major in a matrix of w = cols × samples
// elements a row. Every transform maps the region to a payload of exactly its
// length, with all arithmetic modulo 2^(8 × element width), and needs nothing but w
// and the element width to be undone. The loops read and write little-endian on
// any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/varint.h"

namespace qz7::dicom {

// Transform ids, one byte in the meta record.
inline constexpr int T_RAW = 0;        // the region unchanged
inline constexpr int T_HDELTA = 1;     // each element minus its left neighbour in its row
inline constexpr int T_VDELTA = 2;     // each element minus the one above it
inline constexpr int T_BYTEPLANE = 3;  // 16-bit only: every high byte, then every low byte
inline constexpr int T_IMG_J2K = 10;   // lossless JPEG 2000 codestream of the region
inline constexpr int T_IMG_JLS = 11;   // lossless JPEG-LS codestream of the region

// Decode classes, one byte in the meta record beside the transform id.
inline constexpr int DC_BYTELEVEL = 0;  // raw or one of the byte-level transforms
inline constexpr int DC_IMAGE = 1;      // an image-codec payload

// Bytes of one element: 2 when bits is 16, else 1.
inline size_t element_width(u128 bits) { return bits == 16 ? 2 : 1; }

// The message of a 16-bit region or payload of odd length.
inline constexpr const char* kOddBufferMessage = "buffer size must be a multiple of element size";

// The matrix width w = cols × samples for a region of `size` bytes, or nullopt when
// w is 0 or the elements do not fill whole rows of w. Throws ValueError
// (kOddBufferMessage) for a 16-bit region of odd length, before anything else.
std::optional<size_t> matrix_width(size_t size, u128 cols, u128 samples, u128 bits);

// Payload of a forward transform (T_HDELTA, T_VDELTA or T_BYTEPLANE) of a region
// that fills whole rows of w elements of `elem` bytes (1 or 2). T_BYTEPLANE needs
// elem 2. Throws std::bad_alloc only.
std::string forward_transform(int tid, std::string_view region, size_t w, size_t elem);

// The region rebuilt from a payload of transform tid: T_RAW returns the payload;
// T_BYTEPLANE joins the two halves (16-bit: low byte, then high byte of each
// element; any other bit count keeps only the low half); T_HDELTA sums along each
// row; every other id sums down each column. Throws ValueError when the payload
// cannot be read (16-bit of odd length), does not fill whole rows of w = cols ×
// samples (w 0 included), or, for T_BYTEPLANE, has halves of different lengths;
// std::bad_alloc when the result does not fit in memory.
std::string untransform(int tid, std::string_view payload, u128 cols, u128 samples, u128 bits);

}  // namespace qz7::dicom
