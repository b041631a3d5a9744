#include "png_encoder.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <new>
#include <string>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::media {
namespace {

struct Sink {
  std::string* out;
  bool failed;
  char message[128];
};

void on_write(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  sink->failed = true;
  snprintf(sink->message, sizeof sink->message, "%s", msg);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Encodes with one row filter into *out. Only plain data lives across setjmp here;
// libpng's errors come back as false with the message in sink.
bool encode_with(const FrameView& fr, int color_type, int filter, Sink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, static_cast<png_uint_32>(fr.W), static_cast<png_uint_32>(fr.H), 8, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_set_compression_level(png, Z_DEFAULT_COMPRESSION);
  // Plain strategy for filtered rows too: smaller for camera frames than libpng's Z_FILTERED.
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_compression_buffer_size(png, 1 << 18);
  png_write_info(png, info);
  const size_t stride = fr.W * fr.C;
  for (size_t y = 0; y < fr.H; ++y) png_write_row(png, const_cast<png_bytep>(fr.data + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string encode_or_throw(const FrameView& fr, int color_type, int filter) {
  std::string out;
  Sink sink{&out, false, {0}};
  if (!encode_with(fr, color_type, filter, sink)) {
    if (!sink.failed) throw std::bad_alloc();
    if (std::string_view(sink.message) == "out of memory") throw std::bad_alloc();
    throw ValueError(std::string("PNG encoding failed: ") + sink.message);
  }
  return out;
}

// Compressed size of the rows of `rows` filtered with Up or None, as the encoder
// would deflate them.
size_t trial_size(const FrameView& fr, const std::vector<size_t>& rows, bool up) {
  const size_t stride = fr.W * fr.C;
  std::vector<uint8_t> filtered;
  filtered.reserve(rows.size() * (stride + 1));
  for (size_t y : rows) {
    const uint8_t* row = fr.data + y * stride;
    filtered.push_back(up ? 2 : 0);
    if (up && y > 0) {
      const uint8_t* prev = row - stride;
      for (size_t x = 0; x < stride; ++x) filtered.push_back(static_cast<uint8_t>(row[x] - prev[x]));
    } else {
      filtered.insert(filtered.end(), row, row + stride);
    }
  }
  uLongf n = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<Bytef> out(n);
  if (compress2(out.data(), &n, filtered.data(), static_cast<uLong>(filtered.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::bad_alloc();
  return n;
}

// The row filter for the whole frame, Up or None, judged on eight bands of rows
// spread over it (about an eighth of the frame): photographic frames gain from Up,
// flat or palette-like frames lose.
int choose_filter(const FrameView& fr) {
  const size_t band = std::max<size_t>(1, fr.H / 64);
  std::vector<size_t> rows;
  for (size_t b = 0; b < 8; ++b) {
    const size_t first = b * fr.H / 8;
    for (size_t y = first; y < std::min(fr.H, first + band); ++y) rows.push_back(y);
  }
  return trial_size(fr, rows, false) < trial_size(fr, rows, true) ? PNG_FILTER_NONE : PNG_FILTER_UP;
}

int png_color_type(size_t channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default:
      throw ValueError("a frame of " + std::to_string(channels) +
                       " channels cannot be a PNG image (1, 2, 3 or 4 channels)");
  }
}

}  // namespace

void check_png_shape(const FrameView& fr) {
  png_color_type(fr.C);
  if (fr.H == 0 || fr.W == 0) throw ValueError("a PNG image needs at least one row and one column");
  if (fr.H > PNG_UINT_31_MAX || fr.W > PNG_UINT_31_MAX) throw ValueError("frame too large for a PNG image");
}

std::string png_encode(const FrameView& fr) {
  check_png_shape(fr);
  const int color_type = png_color_type(fr.C);
  // Small frames try both filters in full; larger ones on a sample.
  if (fr.H * fr.W * fr.C < (size_t{1} << 16)) {
    std::string up = encode_or_throw(fr, color_type, PNG_FILTER_UP);
    std::string none = encode_or_throw(fr, color_type, PNG_FILTER_NONE);
    return none.size() < up.size() ? none : up;
  }
  return encode_or_throw(fr, color_type, choose_filter(fr));
}

}  // namespace qz7::media
