// PNG packets: one complete PNG datastream per frame, 8 bits per sample, lossless.
#pragma once

#include <string>

#include "apps/media/frame.h"

namespace qz7::media {

// The PNG packet of a frame: C 1 greyscale, 2 grey with alpha, 3 RGB, 4 RGBA; W pixels
// wide, H high; no ancillary chunks. Deflate runs at zlib's default level; each frame
// gets the row filter (Up or None) that makes its packet smaller. ValueError for a
// frame without rows or columns, another channel count, or a size PNG cannot hold.
// Thread-safe.
std::string png_encode(const FrameView& fr);

// Throws the ValueError png_encode would raise for the frame's shape, without encoding.
void check_png_shape(const FrameView& fr);

}  // namespace qz7::media
