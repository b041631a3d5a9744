/*
 * Turns the lanes of an array into byte planes of prediction residuals, and such planes back into
 * the array. LaneKeys loads the lanes once as unsigned keys, and residual_planes can then be run
 * on them for many transforms and ranges. rebuild_array goes the other way: it recovers the keys
 * in ascending order, each from its residual and the keys before it, and then maps them back to
 * lane bytes. Both directions share the Guess template, so a change to a guess also changes what
 * existing streams decode to. Transforms are not checked on these paths; callers run valid_for
 * first.
 */
#include "lane_transform.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace qz7::embed {
namespace {

template <class T>
T byteswap(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <class T>
constexpr T kSign = static_cast<T>(T{1} << (8 * sizeof(T) - 1));

template <class T>
T load(const char* p, bool swap) {
  T v;
  // Copied with memcpy because the array bytes may start at an address that is not aligned for T.
  std::memcpy(&v, p, sizeof(T));
  return swap ? byteswap(v) : v;
}

template <class T>
void store(char* p, T v, bool swap) {
  if (swap) v = byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

// Maps lane bits to keys whose unsigned order follows the numeric order, so close values get close
// keys. For signed bytes -1 (0xFF) becomes 0x7F and 0 becomes 0x80. Negative floats have all bits
// flipped because their bit patterns grow as the value falls; -0.0 and +0.0 end up next to each
// other. The mapping is one to one on bits, so NaN patterns survive too.
template <class T>
T to_key(T v, LaneKind kind) {
  switch (kind) {
    case LaneKind::signed_int:
      return v ^ kSign<T>;
    case LaneKind::floating:
      return (v & kSign<T>) ? static_cast<T>(~v) : static_cast<T>(v ^ kSign<T>);
    default:
      return v;
  }
}

template <class T>
T from_key(T k, LaneKind kind) {
  switch (kind) {
    case LaneKind::signed_int:
      return k ^ kSign<T>;
    case LaneKind::floating:
      // The test is the reverse of the one in to_key: a set top bit now marks a lane whose sign
      // bit was clear.
      return (k & kSign<T>) ? static_cast<T>(k ^ kSign<T>) : static_cast<T>(~k);
    default:
      return k;
  }
}

// Folds the sign into bit 0 so that small differences either way leave the high planes zero: 0,
// -1, 1, -2 become 0, 1, 2, 3.
template <class T>
T zigzag(T d) {
  using S = std::make_signed_t<T>;
  // The signed shift yields all ones for a negative d. For the byte -2 (0xFE), 0xFC ^ 0xFF gives
  // 3.
  return static_cast<T>(static_cast<T>(d << 1) ^ static_cast<T>(static_cast<S>(d) >> (8 * sizeof(T) - 1)));
}

template <class T>
T unzigzag(T z) {
  return static_cast<T>((z >> 1) ^ static_cast<T>(0 - static_cast<T>(z & 1)));
}

// Position of a lane in the grid of the two-neighbour predictors: whether it has a
// left and an upper neighbour. Advanced one lane at a time.
struct GridCursor {
  uint64_t lag, per_row, sub, col;
  // Can start at any lane, as a trial window needs. With lag 3, lag2 12 and i 17 there are 4
  // columns per row, sub is 2 and col is 1; the next lane has sub 0 and col 2. lag2 must be a
  // multiple of lag.
  GridCursor(uint64_t lag_, uint64_t lag2, uint64_t i)
      : lag(lag_), per_row(lag2 / lag_), sub(i % lag_), col((i / lag_) % (lag2 / lag_)) {}
  void next() {
    if (++sub == lag) {
      sub = 0;
      if (++col == per_row) col = 0;
    }
  }
};

// Coefficients of polynomial extrapolation: key[i] is guessed as the sum over m of
// kCoefficients[order][m] * key[i - (m + 1) lag], that is (-1)^m C(order, m + 1).
constexpr int64_t kCoefficients[kMaxOrder + 1][kMaxOrder] = {
    {},
    {1},
    {2, -1},
    {3, -3, 1},
    {4, -6, 4, -1},
    {5, -10, 10, -5, 1},
    {6, -15, 20, -15, 6, -1},
};

// The guess for key i from the keys before it. Called for consecutive i only
// (the grid predictors keep a cursor).
template <class T, Predictor P>
struct Guess {
  uint64_t lag, lag2;
  unsigned order;
  GridCursor cursor;
  // The other predictors leave lag2 at 0, and none has lag 0 as well; the cursor gets 1 and 1 for
  // them because its constructor divides by both lag and lag2 / lag.
  Guess(const Transform& t, uint64_t begin)
      : lag(t.lag), lag2(t.lag2), order(t.order),
        cursor(P == Predictor::median || P == Predictor::gradient ? t.lag : 1,
               P == Predictor::median || P == Predictor::gradient ? t.lag2 : 1, begin) {}

  T operator()(const T* k, uint64_t i) {
    if constexpr (P == Predictor::none) {
      return 0;
    } else if constexpr (P == Predictor::xor_prev) {
      return i >= lag ? k[i - lag] : T{0};
    } else if constexpr (P == Predictor::extrapolate) {
      // Near the start only the keys that exist count, with the order they allow.
      const uint64_t back = i / lag;
      // With lag 1 and order 4, lane 2 has two keys before it and uses order 2, 2 k[1] - k[0].
      // Below the first lag n is 0 and the guess is 0.
      const unsigned n = back < order ? static_cast<unsigned>(back) : order;
      if (n == 1) return k[i - lag];
      T sum = 0;
      const int64_t* c = kCoefficients[n];
      for (unsigned m = 0; m < n; ++m) sum = static_cast<T>(sum + static_cast<T>(c[m]) * k[i - (m + 1) * lag]);
      return sum;
    } else {
      const bool has_left = cursor.col != 0;
      const bool has_up = i >= lag2;
      // Advanced before the early returns; otherwise the column would fall out of step with i.
      cursor.next();
      if (!has_up) return has_left ? k[i - lag] : T{0};
      if (!has_left) return k[i - lag2];
      // The corner index cannot go below zero: a lane past the first row that is not in column 0
      // has i >= lag2 + lag.
      const T left = k[i - lag], up = k[i - lag2], corner = k[i - lag - lag2];
      // With left 10 and up 20, a corner of 25 gives 10 and a corner of 5 gives 20; a corner of 12
      // lies between them and falls through to 10 + 20 - 12 = 18.
      if constexpr (P == Predictor::median) {
        const T lo = left < up ? left : up;
        const T hi = left < up ? up : left;
        if (corner >= hi) return lo;
        if (corner <= lo) return hi;
      }
      return static_cast<T>(left + up - corner);
    }
  }
};

template <Predictor P>
constexpr bool kZigzag = P != Predictor::none && P != Predictor::xor_prev;

template <class T, Predictor P>
void residuals(const T* k, uint64_t begin, uint64_t end, const Transform& t, std::vector<std::string>& planes) {
  constexpr unsigned w = sizeof(T);
  char* out[w];
  for (unsigned j = 0; j < w; ++j) {
    // Appends to what the planes already hold, so successive windows collect in the same strings.
    // Plane j takes byte j of the residual, with 0 the least significant.
    const size_t at = planes[j].size();
    planes[j].resize(at + (end - begin));
    out[j] = planes[j].data() + at;
  }
  // The guess reads keys by absolute index, also those before begin, so a window gets the same
  // residuals as a pass over the whole array.
  Guess<T, P> guess(t, begin);
  for (uint64_t i = begin; i < end; ++i) {
    const T g = guess(k, i);
    T r;
    if constexpr (P == Predictor::xor_prev) {
      r = k[i] ^ g;
    } else if constexpr (kZigzag<P>) {
      r = zigzag(static_cast<T>(k[i] - g));
    } else {
      r = k[i];
    }
    const uint64_t o = i - begin;
    for (unsigned j = 0; j < w; ++j) out[j][o] = static_cast<char>(r >> (8 * j));
  }
}

template <class T, Predictor P>
void rebuild(const std::vector<std::string_view>& planes, const Transform& t, uint64_t n, T* k) {
  constexpr unsigned w = sizeof(T);
  const unsigned char* in[w];
  for (unsigned j = 0; j < w; ++j) in[j] = reinterpret_cast<const unsigned char*>(planes[j].data());
  Guess<T, P> guess(t, 0);
  for (uint64_t i = 0; i < n; ++i) {
    T r = 0;
    for (unsigned j = 0; j < w; ++j) r = static_cast<T>(r | static_cast<T>(static_cast<T>(in[j][i]) << (8 * j)));
    // Must run once per lane and before k[i] is written: it reads only keys already rebuilt, and
    // the grid predictors advance their cursor here.
    const T g = guess(k, i);
    if constexpr (P == Predictor::xor_prev) {
      k[i] = r ^ g;
    } else if constexpr (kZigzag<P>) {
      k[i] = static_cast<T>(unzigzag(r) + g);
    } else {
      k[i] = r;
    }
  }
}

// Calls f with the predictor as a compile-time constant.
template <class F>
void with_predictor(Predictor p, F&& f) {
  // A value outside the enum would call nothing, which is why decode checks the predictor byte
  // before casting it.
  switch (p) {
    case Predictor::none:
      return f(std::integral_constant<Predictor, Predictor::none>{});
    case Predictor::extrapolate:
      return f(std::integral_constant<Predictor, Predictor::extrapolate>{});
    case Predictor::xor_prev:
      return f(std::integral_constant<Predictor, Predictor::xor_prev>{});
    case Predictor::median:
      return f(std::integral_constant<Predictor, Predictor::median>{});
    case Predictor::gradient:
      return f(std::integral_constant<Predictor, Predictor::gradient>{});
  }
}

// Calls f with a null pointer of the unsigned type of a lane width.
template <class F>
void with_width(unsigned width, F&& f) {
  // The pointer only carries the type and is not dereferenced. Any width other than 1, 2 or 4 is
  // handled as 8 bytes.
  switch (width) {
    case 1:
      return f(static_cast<uint8_t*>(nullptr));
    case 2:
      return f(static_cast<uint16_t*>(nullptr));
    case 4:
      return f(static_cast<uint32_t*>(nullptr));
    default:
      return f(static_cast<uint64_t*>(nullptr));
  }
}

bool swap_needed(const NpyLayout& layout) { return layout.big_endian != (std::endian::native == std::endian::big); }

}  // namespace

bool Transform::valid_for(uint64_t lanes) const {
  // An empty array counts as one lane here, so a lag of 1 is still accepted.
  const uint64_t most = lanes > 0 ? lanes : 1;
  switch (predictor) {
    case Predictor::none:
      return order == 0 && lag == 0 && lag2 == 0;
    case Predictor::extrapolate:
      return order >= 1 && order <= kMaxOrder && lag >= 1 && lag <= most && lag2 == 0;
    case Predictor::xor_prev:
      return order == 0 && lag >= 1 && lag <= most && lag2 == 0;
    case Predictor::median:
    case Predictor::gradient:
      // lag < lag2 and the exact division give the grid at least two whole columns per row, as
      // GridCursor requires.
      return order == 0 && lag >= 1 && lag < lag2 && lag2 <= most && lag2 % lag == 0;
  }
  return false;
}

// Copies the lanes, so the array view need not outlive the constructor. It must hold lane_count()
// * lane_bytes bytes; that is not checked here.
LaneKeys::LaneKeys(std::string_view array, const NpyLayout& layout)
    : lanes_(layout.lane_count()), width_(layout.lane_bytes) {
  const bool swap = swap_needed(layout);
  with_width(width_, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    std::vector<T> keys(lanes_);
    for (uint64_t i = 0; i < lanes_; ++i) keys[i] = to_key(load<T>(array.data() + i * sizeof(T), swap), layout.kind);
    keys_ = std::move(keys);
  });
}

void LaneKeys::residual_planes(const Transform& t, uint64_t begin, uint64_t end,
                               std::vector<std::string>& planes) const {
  std::visit(
      [&](const auto& keys) {
        using T = typename std::decay_t<decltype(keys)>::value_type;
        // The predictor is resolved once per call, which keeps the choice out of the loop over the
        // lanes.
        with_predictor(t.predictor, [&](auto p) { residuals<T, decltype(p)::value>(keys.data(), begin, end, t, planes); });
      },
      keys_);
}

// Needs lane_bytes planes of lane_count() bytes each, and room for their total at out; decode
// compares the sizes with the header before calling.
void rebuild_array(const std::vector<std::string_view>& planes, const Transform& t, const NpyLayout& layout,
                   char* out) {
  const uint64_t n = layout.lane_count();
  const bool swap = swap_needed(layout);
  with_width(layout.lane_bytes, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    std::vector<T> keys(n);
    with_predictor(t.predictor, [&](auto p) { rebuild<T, decltype(p)::value>(planes, t, n, keys.data()); });
    // Runs after all keys are rebuilt, since the guesses work on keys and not on lane values.
    for (uint64_t i = 0; i < n; ++i) store<T>(out + i * sizeof(T), from_key(keys[i], layout.kind), swap);
  });
}

}  // namespace qz7::embed
