#include "feature.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "apps/media/half.h"
#include "framework/support/errors.h"

namespace qz7::media {
namespace {

constexpr int kThumb = 8;
constexpr int kPrecisionBits = 32 - 8 - 2;

double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

// Filter taps for reducing in_size samples to kThumb, with the imaging library's
// rounding at every step: for output k, taps[k] are weights of samples
// first[k] .. first[k] + count[k] - 1.
struct Taps {
  int first[kThumb];
  int count[kThumb];
  int ksize;
  std::vector<int32_t> weights;  // kThumb x ksize, fixed point
};

Taps make_taps(size_t in_size) {
  Taps taps{};
  const double scale = static_cast<double>(static_cast<float>(in_size) - 0.0f) / kThumb;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = 2.0 * filterscale;
  taps.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.weights.assign(static_cast<size_t>(kThumb) * taps.ksize, 0);
  std::vector<double> k(taps.ksize);
  const int in = static_cast<int>(in_size);
  for (int xx = 0; xx < kThumb; ++xx) {
    const double center = 0.0 + (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in) xmax = in;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = bicubic((x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    for (int x = 0; x < xmax; ++x)
      if (ww != 0.0) k[x] /= ww;
    int32_t* out = &taps.weights[static_cast<size_t>(xx) * taps.ksize];
    for (int x = 0; x < xmax; ++x) {
      const double v = k[x] * (1 << kPrecisionBits);
      out[x] = static_cast<int32_t>(k[x] < 0 ? -0.5 + v : 0.5 + v);
    }
    taps.first[xx] = xmin;
    taps.count[xx] = xmax;
  }
  return taps;
}

uint8_t clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kPrecisionBits);
}

// Row y of the grey plane into row.
void grey_row(const FrameView& fr, size_t y, uint8_t* row) {
  const uint8_t* src = fr.data + y * fr.W * fr.C;
  if (fr.C == 1) {
    std::copy(src, src + fr.W, row);
    return;
  }
  if (fr.C == 3) {
    for (size_t x = 0; x < fr.W; ++x, src += 3) row[x] = static_cast<uint8_t>((src[0] + src[1] + src[2]) / 3);
    return;
  }
  for (size_t x = 0; x < fr.W; ++x) {
    uint64_t sum = 0;
    for (size_t c = 0; c < fr.C; ++c) sum += *src++;
    row[x] = static_cast<uint8_t>(sum / fr.C);
  }
}

// The horizontal pass over one row: kThumb samples into out.
void reduce_row(const uint8_t* in, const Taps& t, uint8_t* out) {
  for (int xx = 0; xx < kThumb; ++xx) {
    const int32_t* k = &t.weights[static_cast<size_t>(xx) * t.ksize];
    const uint8_t* src = in + t.first[xx];
    int32_t ss = 1 << (kPrecisionBits - 1);
    for (int x = 0; x < t.count[xx]; ++x) ss += src[x] * k[x];
    out[xx] = clip8(ss);
  }
}

// The vertical pass over the grey plane's rows first..last-1 (as the horizontal pass
// left them, rows of `width` samples, or straight from the frame): kThumb rows.
template <class RowSource>
std::vector<uint8_t> reduce_columns(RowSource&& row_at, size_t width, const Taps& t) {
  // Sums in a different order than one output sample at a time; integer sums of the
  // same terms are equal, and no partial sum leaves the 32-bit range.
  std::vector<int64_t> acc(kThumb * width, int64_t{1} << (kPrecisionBits - 1));
  const size_t first = static_cast<size_t>(t.first[0]);
  const size_t last = static_cast<size_t>(t.first[kThumb - 1] + t.count[kThumb - 1]);
  for (size_t y = first; y < last; ++y) {
    const uint8_t* row = row_at(y);
    for (int yy = 0; yy < kThumb; ++yy) {
      const int64_t rel = static_cast<int64_t>(y) - t.first[yy];
      if (rel < 0 || rel >= t.count[yy]) continue;
      const int64_t k = t.weights[static_cast<size_t>(yy) * t.ksize + static_cast<size_t>(rel)];
      int64_t* out = &acc[static_cast<size_t>(yy) * width];
      for (size_t x = 0; x < width; ++x) out[x] += row[x] * k;
    }
  }
  std::vector<uint8_t> out(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) out[i] = clip8(static_cast<int32_t>(acc[i]));
  return out;
}

}  // namespace

std::array<uint8_t, 64> grey_thumbnail(const FrameView& fr) {
  if (fr.H == 0 || fr.W == 0 || fr.C == 0)
    throw ValueError("a frame needs at least one row, one column and one channel");
  const bool horizontal = fr.W != kThumb;
  const bool vertical = fr.H != kThumb;
  const Taps vt = vertical ? make_taps(fr.H) : Taps{};
  const Taps ht = horizontal ? make_taps(fr.W) : Taps{};
  std::vector<uint8_t> row(fr.W);
  auto grey_at = [&](size_t y) {
    grey_row(fr, y, row.data());
    return row.data();
  };
  std::array<uint8_t, 64> thumb{};
  // The columns go first when the height shrinks by more than twice as many samples
  // as the width (H - 8 > 2 (W - 8)); otherwise the rows go first.
  const bool columns_first = vertical && horizontal && fr.H > kThumb &&
                             static_cast<int64_t>(fr.H) - kThumb > 2 * (static_cast<int64_t>(fr.W) - kThumb);
  if (columns_first || !horizontal) {
    const std::vector<uint8_t> tall =
        vertical ? reduce_columns(grey_at, fr.W, vt) : [&] {
          std::vector<uint8_t> all(kThumb * fr.W);
          for (size_t y = 0; y < kThumb; ++y) std::copy_n(grey_at(y), fr.W, &all[y * fr.W]);
          return all;
        }();
    for (int yy = 0; yy < kThumb; ++yy) {
      const uint8_t* src = &tall[static_cast<size_t>(yy) * fr.W];
      if (horizontal) {
        reduce_row(src, ht, &thumb[static_cast<size_t>(yy) * kThumb]);
      } else {
        std::copy_n(src, kThumb, &thumb[static_cast<size_t>(yy) * kThumb]);
      }
    }
    return thumb;
  }
  // Rows first: each needed row reduced to kThumb samples, then the columns.
  const size_t first = vertical ? static_cast<size_t>(vt.first[0]) : 0;
  const size_t last = vertical ? static_cast<size_t>(vt.first[kThumb - 1] + vt.count[kThumb - 1]) : kThumb;
  std::vector<uint8_t> narrow((last - first) * kThumb);
  for (size_t y = first; y < last; ++y) reduce_row(grey_at(y), ht, &narrow[(y - first) * kThumb]);
  if (!vertical) {
    std::copy(narrow.begin(), narrow.end(), thumb.begin());
    return thumb;
  }
  const std::vector<uint8_t> out =
      reduce_columns([&](size_t y) { return &narrow[(y - first) * kThumb]; }, kThumb, vt);
  std::copy(out.begin(), out.end(), thumb.begin());
  return thumb;
}

std::string frame_feature(const FrameView& fr) {
  const std::array<uint8_t, 64> thumb = grey_thumbnail(fr);
  int sum = 0;
  for (uint8_t v : thumb) sum += v;
  const float mean = static_cast<float>(sum) / 64.0f;  // exact: a multiple of 1/64 below 256
  std::string out(128, '\0');
  for (size_t k = 0; k < 64; ++k) {
    const uint16_t h = float_to_half(static_cast<float>(thumb[k]) - mean);
    out[2 * k] = static_cast<char>(h & 0xff);
    out[2 * k + 1] = static_cast<char>(h >> 8);
  }
  return out;
}

}  // namespace qz7::media
