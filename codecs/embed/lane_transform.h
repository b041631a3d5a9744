// Reversible transforms of an array's lanes into byte planes.
//
// Every lane is first mapped to an order-preserving unsigned key of its width
// (signed integers with the sign bit flipped; floats with the sign bit flipped when
// positive and all bits flipped when negative), so that neighbouring values give
// neighbouring keys. A predictor then guesses each key from keys earlier in memory
// order; the residual (key minus guess modulo 2^bits, zigzag-mapped so that small
// negative and positive errors both come out small; for `xor_prev` the exclusive
// or, for `none` the key itself) is cut into byte planes: plane j holds byte j
// (0 = least significant) of every residual, in lane order.
//
// Every transform is a bijection on the array bytes, whatever they hold (NaN
// payloads, negative zero, unused bool bytes), so it never decides losslessness;
// it only decides how regular the planes look to the backend compressor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/embed/npy_header.h"

namespace qz7::embed {

enum class Predictor : uint8_t {
  none = 0,         // the key itself
  extrapolate = 1,  // the polynomial through the `order` keys at i - lag, i - 2 lag, ...:
                    // order 1 is key[i - lag], order 2 the straight line
                    // 2 key[i - lag] - key[i - 2 lag], and so on
  xor_prev = 2,     // key[i - lag], combined by exclusive or
  median = 3,       // median of left, upper and left + upper - upper-left (lag: left, lag2: upper)
  gradient = 4,     // left + upper - upper-left
};
constexpr uint8_t kPredictorCount = 5;
constexpr uint8_t kMaxOrder = 6;

struct Transform {
  Predictor predictor = Predictor::none;
  uint8_t order = 0;  // extrapolate: 1 to kMaxOrder; 0 for every other predictor
  uint64_t lag = 0;   // distance in lanes to the left neighbour
  uint64_t lag2 = 0;  // distance in lanes to the upper neighbour (median, gradient)

  // True when order and lags suit the predictor for an array of lanes lanes: none
  // takes no lags; extrapolate and xor_prev take 1 <= lag; median and gradient
  // take 1 <= lag < lag2 with lag2 a multiple of lag (a lane is in the first column
  // when its index divided by lag is a multiple of lag2 / lag). Lags are at most
  // max(lanes, 1). Near the array's start and column edges the predictors fall
  // back to the neighbours that exist (a lower order), then to 0.
  bool valid_for(uint64_t lanes) const;
};

// The keys of an array's lanes, held for the encoder's trials and final pass.
class LaneKeys {
 public:
  // REQUIRES: array holds exactly layout.data_bytes() bytes.
  LaneKeys(std::string_view array, const NpyLayout& layout);

  uint64_t size() const { return lanes_; }
  unsigned width() const { return width_; }

  // Appends byte j of the residuals of lanes [begin, end) to planes[j], for each
  // of the width() planes. The residuals use the keys of the whole array, so any
  // window gives the bytes the whole transform would give there.
  // REQUIRES: t.valid_for(size()), begin <= end <= size(), planes.size() == width().
  void residual_planes(const Transform& t, uint64_t begin, uint64_t end, std::vector<std::string>& planes) const;

 private:
  std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>, std::vector<uint64_t>> keys_;
  uint64_t lanes_ = 0;
  unsigned width_ = 1;
};

// Rebuilds the array bytes from the residual planes of transform t: planes[j] is
// plane j and holds layout.lane_count() bytes. Writes exactly layout.data_bytes()
// bytes to out.
// REQUIRES: t.valid_for(layout.lane_count()), planes.size() == layout.lane_bytes,
// every plane of layout.lane_count() bytes.
void rebuild_array(const std::vector<std::string_view>& planes, const Transform& t, const NpyLayout& layout,
                   char* out);

}  // namespace qz7::embed
