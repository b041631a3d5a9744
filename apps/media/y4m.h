// Raw YUV4MPEG2 streams: the luma plane of each frame, 8 bits per sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/media/format.h"

namespace qz7::media {

// The first bytes of every YUV4MPEG2 stream.
inline constexpr std::string_view Y4M_MAGIC = "YUV4MPEG2";

// Reads a YUV4MPEG2 stream frame by frame.
//
// The stream header gives W and H (whole tokens W<digits>, H<digits>) and the colour
// space (C tag, 4:2:0 when absent), which sets the chroma bytes skipped after each
// luma plane: 420 variants 2 ceil(W/2) ceil(H/2), 411 2 ceil(W/4) H, 422 2 ceil(W/2) H,
// 444 2 W H, 444alpha 3 W H, mono none. ValueError for a header without W or H, a
// W x H of zero or beyond any file, and any other colour space (deeper samples).
class Y4mReader {
 public:
  explicit Y4mReader(const std::string& path);
  size_t width() const { return W_; }
  size_t height() const { return H_; }
  // Frames per second from the header's F<num>:<den> tag; nullopt when it has none or
  // one whose numerator or denominator is 0.
  std::optional<double> frame_rate() const { return frame_rate_; }
  size_t luma_size() const { return W_ * H_; }
  // Reads the next frame header: false at a clean end of the file; ValueError for a
  // line that is no frame header or when fewer bytes than a luma plane are left.
  bool next_frame();
  // Reads that frame's luma plane into dst (luma_size() bytes) and skips its chroma.
  // A frame whose chroma alone is cut short is whole; the next frame header read then
  // finds the end of the file.
  void read_luma(uint8_t* dst);
  // Steps over that frame, luma and chroma, without reading it.
  void skip_frame();

 private:
  // The next line without its line feed; false at the end of the file.
  bool read_line(std::string& line);

  InputFile file_;
  uint64_t pos_ = 0;
  size_t W_ = 0;
  size_t H_ = 0;
  uint64_t chroma_ = 0;
  std::optional<double> frame_rate_;
};

}  // namespace qz7::media
