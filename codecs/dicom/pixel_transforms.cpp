/*
 * Turns a pixel region into delta or byte-plane form and back, working on flat runs of 8-bit or
 * little-endian 16-bit elements. matrix_width tells a caller whether the region fills whole rows;
 * forward_transform relies on that and does not check it again, while untransform validates its
 * payload because it works from stored values. The delta and sum loops are pairs: unsigned
 * wrap-around in one is cancelled by wrap-around in the other, so no range check on the elements
 * is needed.
 */
#include "codecs/dicom/pixel_transforms.h"

#include <bit>
#include <cstring>

#include "framework/support/errors.h"

namespace qz7::dicom {
namespace {

// One element at p, little-endian.
template <class T>
inline T load(const unsigned char* p) {
  // Copying through memcpy allows p to be unaligned, which a 16-bit pointer cast would not.
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) == 2 && std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

template <class T>
inline void store(unsigned char* p, T v) {
  if constexpr (sizeof(T) == 2 && std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}

inline const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

template <class T>
void horizontal_delta(const unsigned char* in, unsigned char* out, size_t count, size_t w) {
  // The first element of a row is kept as it is, since prev restarts at 0. The 8-bit row 10, 12, 9
  // becomes 10, 2, 253, the last being -3 modulo 256. The inner loop runs a full w elements, so
  // count must be a multiple of w.
  for (size_t row = 0; row < count; row += w) {
    T prev = 0;
    for (size_t i = row; i < row + w; ++i) {
      const T v = load<T>(in + i * sizeof(T));
      store<T>(out + i * sizeof(T), static_cast<T>(v - prev));
      prev = v;
    }
  }
}

template <class T>
void vertical_delta(const unsigned char* in, unsigned char* out, size_t count, size_t w) {
  // The top row has nothing above it and is copied; the minimum keeps the copy in bounds when the
  // region is empty.
  const size_t first = w < count ? w : count;
  std::memcpy(out, in, first * sizeof(T));
  for (size_t i = first; i < count; ++i)
    store<T>(out + i * sizeof(T), static_cast<T>(load<T>(in + i * sizeof(T)) - load<T>(in + (i - w) * sizeof(T))));
}

template <class T>
void horizontal_sum(const unsigned char* in, unsigned char* out, size_t count, size_t w) {
  for (size_t row = 0; row < count; row += w) {
    T sum = 0;
    for (size_t i = row; i < row + w; ++i) {
      // Undoes horizontal_delta: 10, 2, 253 sums to 10, 12 and 265, which wraps to 9.
      sum = static_cast<T>(sum + load<T>(in + i * sizeof(T)));
      store<T>(out + i * sizeof(T), sum);
    }
  }
}

template <class T>
void vertical_sum(const unsigned char* in, unsigned char* out, size_t count, size_t w) {
  const size_t first = w < count ? w : count;
  std::memcpy(out, in, first * sizeof(T));
  // The addend comes from out, not in: the row above must already be restored, so elements are
  // rebuilt from top to bottom.
  for (size_t i = first; i < count; ++i)
    store<T>(out + i * sizeof(T), static_cast<T>(load<T>(in + i * sizeof(T)) + load<T>(out + (i - w) * sizeof(T))));
}

// w as a size, or 0 when cols × samples is 0 or beyond any buffer.
size_t width_of(u128 cols, u128 samples) {
  u128 w;
  // Overflow is folded into 0, which both callers already reject as a width.
  if (__builtin_mul_overflow(cols, samples, &w) || w > SIZE_MAX) return 0;
  return static_cast<size_t>(w);
}

}  // namespace

std::optional<size_t> matrix_width(size_t size, u128 cols, u128 samples, u128 bits) {
  const size_t elem = element_width(bits);
  if (size % elem != 0) throw ValueError(kOddBufferMessage);
  const size_t w = width_of(cols, samples);
  // With 24 bytes of 16-bit elements and w 4, the 12 elements make 3 rows. An empty region passes
  // with zero rows. Testing w first avoids a division by zero.
  if (w == 0 || (size / elem) % w != 0) return std::nullopt;
  return w;
}

std::string forward_transform(int tid, std::string_view region, size_t w, size_t elem) {
  std::string out(region.size(), '\0');
  const unsigned char* in = bytes_of(region);
  unsigned char* o = bytes_of(out);
  const size_t count = region.size() / elem;
  if (tid == T_BYTEPLANE) {
    // Element i is bytes 2i (low) and 2i + 1 (high).
    unsigned char* high = o;
    // The high plane comes first: the bytes 34 12 78 56 (hex) become 12 56 34 78. The width plays
    // no part here.
    unsigned char* low = o + count;
    for (size_t i = 0; i < count; ++i) {
      low[i] = in[2 * i];
      high[i] = in[2 * i + 1];
    }
  } else if (tid == T_HDELTA) {
    elem == 2 ? horizontal_delta<uint16_t>(in, o, count, w) : horizontal_delta<uint8_t>(in, o, count, w);
  } else {
    elem == 2 ? vertical_delta<uint16_t>(in, o, count, w) : vertical_delta<uint8_t>(in, o, count, w);
  }
  return out;
}

std::string untransform(int tid, std::string_view payload, u128 cols, u128 samples, u128 bits) {
  if (tid == T_RAW) return std::string(payload);
  const size_t elem = element_width(bits);
  const unsigned char* in = bytes_of(payload);
  if (tid == T_BYTEPLANE) {
    // An odd payload leaves the second half one byte longer: 5 bytes split into 2 and 3 and are
    // refused, while a single byte splits into 0 and 1 and gives an empty result.
    const size_t n = payload.size() / 2;
    const size_t nlow = payload.size() - n;
    // Halves of one byte and none broadcast to nothing; any other pair must match.
    if (nlow != n && n != 0)
      throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(n) + ",) (" +
                       std::to_string(nlow) + ",) ");
    std::string out(n * elem, '\0');
    unsigned char* o = bytes_of(out);
    const unsigned char* high = in;
    const unsigned char* low = in + n;
    if (elem == 2) {
      for (size_t i = 0; i < n; ++i) {
        o[2 * i] = low[i];
        o[2 * i + 1] = high[i];
      }
    } else {
      std::memcpy(o, low, n);
    }
    return out;
  }
  if (payload.size() % elem != 0) throw ValueError(kOddBufferMessage);
  const size_t count = payload.size() / elem;
  const size_t w = width_of(cols, samples);
  // The zero test must come first, as count % w would otherwise divide by zero.
  if (w == 0 || count % w != 0)
    throw ValueError("cannot reshape array of size " + std::to_string(count) + " into shape (-1," +
                     std::to_string(w) + ")");
  std::string out(payload.size(), '\0');
  unsigned char* o = bytes_of(out);
  if (tid == T_HDELTA) {
    elem == 2 ? horizontal_sum<uint16_t>(in, o, count, w) : horizontal_sum<uint8_t>(in, o, count, w);
  } else {
    elem == 2 ? vertical_sum<uint16_t>(in, o, count, w) : vertical_sum<uint8_t>(in, o, count, w);
  }
  return out;
}

}  // namespace qz7::dicom
