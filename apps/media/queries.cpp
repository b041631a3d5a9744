/*
 * Reduces the feature vectors of frame records to numbers that a query can threshold or rank. One
 * distance function serves both uses: change_scores applies it to neighbouring frames and
 * normalises the results, nearest_frames applies it against a reference and sorts. No state is
 * kept between calls.
 */
#include "queries.h"

#include <algorithm>
#include <cmath>

#include "framework/support/errors.h"

namespace qz7::media {

double feature_distance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    throw ValueError("features of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
                     " values cannot be compared");
  float sum = 0.0f;
  for (size_t k = 0; k < a.size(); ++k) {
    const float d = a[k] - b[k];
    sum += d * d;
  }
  return static_cast<double>(std::sqrt(sum));
}

// Element k belongs to frame k + 1. Distances 1, 1 and 4 have mean 2 and deviation sqrt(2), so
// frames 1 to 3 score about -0.71, -0.71 and 1.41.
std::vector<double> change_scores(const std::vector<FrameRecord>& records) {
  std::vector<double> d;
  if (records.size() < 2) return d;
  d.reserve(records.size() - 1);
  std::vector<float> prev = records[0].features();
  for (size_t i = 1; i < records.size(); ++i) {
    std::vector<float> cur = records[i].features();
    d.push_back(feature_distance(cur, prev));
    prev = std::move(cur);
  }
  double sum = 0;
  for (double v : d) sum += v;
  const double m = sum / static_cast<double>(d.size());
  double sq = 0;
  for (double v : d) sq += (v - m) * (v - m);
  // The 1e-9 keeps the division defined when the distances are all 0, as for identical frames: the
  // scores are then 0, not NaN.
  const double s = std::sqrt(sq / static_cast<double>(d.size())) + 1e-9;
  for (double& v : d) v = (v - m) / s;
  return d;
}

std::vector<std::pair<size_t, double>> nearest_frames(const std::vector<FrameRecord>& records,
                                                      const std::vector<float>& ref, size_t skip) {
  std::vector<std::pair<size_t, double>> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i)
    if (i != skip) out.emplace_back(i, feature_distance(records[i].features(), ref));
  // A strict weak order even with NaN: NaN after every number.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (std::isnan(x.second)) return false;
    if (std::isnan(y.second)) return true;
    return x.second < y.second;
  });
  return out;
}

}  // namespace qz7::media
