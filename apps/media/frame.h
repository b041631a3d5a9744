// A frame as the container encodes it: 8-bit samples, rows top to bottom, samples
// left to right, channels interleaved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz7::media {

struct FrameView {
  const uint8_t* data = nullptr;  // H x W x C samples, contiguous
  size_t H = 0;
  size_t W = 0;
  size_t C = 1;  // 1 for a grey (two-dimensional) frame
};

}  // namespace qz7::media
