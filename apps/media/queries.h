// Queries answered from the frame records alone: feature distances, change scores,
// nearest frames.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "apps/media/format.h"

namespace qz7::media {

// The Euclidean norm of a - b computed in single precision (element-wise difference,
// then the square root of its dot product with itself), widened to double.
// ValueError when the two features differ in length.
double feature_distance(const std::vector<float>& a, const std::vector<float>& b);

// The change score of frames 1 .. n-1: (d_i - m) / s, d_i the distance between the
// features of frames i - 1 and i, m the mean of the d_i and s their population
// standard deviation plus 1e-9. Empty for fewer than two frames.
std::vector<double> change_scores(const std::vector<FrameRecord>& records);

// (frame, distance to ref) for every frame but `skip` (none when skip >= n), sorted by
// distance, equal distances (and NaN, which sorts last) in frame order.
std::vector<std::pair<size_t, double>> nearest_frames(const std::vector<FrameRecord>& records,
                                                      const std::vector<float>& ref, size_t skip);

}  // namespace qz7::media
