/*
 * Helpers for making one container from another: a check that a source's features are whole, a
 * payload read back against its digest, and a newly encoded black frame.
 */
#include "derive.h"

#include <vector>

#include "apps/media/png_encoder.h"
#include "framework/support/errors.h"
#include "framework/support/sha256.h"

namespace qz7::media {

void require_full_features(const ContainerIndex& idx) {
  if (idx.dim != kFeatureDim)
    throw ValueError("source features are " + std::to_string(idx.dim) + " values, not 64");
  for (size_t i = 0; i < idx.records.size(); ++i)
    if (idx.records[i].feature_len() != kFeatureDim)
      throw ValueError("feature of frame " + std::to_string(i) + " is cut short");
}

std::optional<std::string> proven_payload(const ContainerIndex& idx, size_t pos) {
  const FrameRecord& r = idx.records[pos];
  std::string payload = read_payload(idx.file, idx.ps, r.off, r.ln);
  // A payload that the end of the file cut short differs from its digest too, so it also gives
  // nullopt.
  if (digest_bytes(sha256(payload)) != r.sha) return std::nullopt;
  return payload;
}

std::string black_packet(size_t H, size_t W, size_t C) {
  // Dividing keeps H * W from wrapping. At W = 1920 the quotient is 46603, so H = 46604 throws.
  if (W != 0 && H > kMaxFramePixels / W)
    throw ValueError("a black frame of " + std::to_string(W) + " x " + std::to_string(H) +
                     " pixels is larger than " + std::to_string(kMaxFramePixels));
  const FrameView shape{nullptr, H, W, C};
  check_png_shape(shape);
  const std::vector<uint8_t> zeros(H * W * C, 0);
  return png_encode(FrameView{zeros.data(), H, W, C});
}

}  // namespace qz7::media
