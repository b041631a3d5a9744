// The perceptual feature of a frame: its 8 x 8 grey thumbnail, mean-centred, as 64
// half-precision values.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "apps/media/frame.h"

namespace qz7::media {

// The 8 x 8 grey thumbnail, row-major. Grey is the channel mean truncated to 8 bits
// (integer quotient of the channel sum by C). The reduction is the imaging library's
// default resize to (8, 8), bit for bit: bicubic (a = -0.5), support scaled by the
// reduction factor, a horizontal pass then a vertical one (each skipped when that
// side is already 8), coefficients in 22-bit fixed point. ValueError for a frame
// without rows or columns.
std::array<uint8_t, 64> grey_thumbnail(const FrameView& fr);

// The feature: thumbnail values minus their mean (exact in single precision), each
// rounded to half precision, as 128 little-endian bytes. Thread-safe.
std::string frame_feature(const FrameView& fr);

}  // namespace qz7::media
