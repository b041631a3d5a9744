// What the writers of derived containers (clips, redacted copies) need of a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/media/format.h"

namespace qz7::media {

// Largest frame, in pixels, that is made anew (the imaging library's default guard).
inline constexpr uint64_t kMaxFramePixels = 89'478'485;

// ValueError unless the header and every record carry 64 feature values: a copy
// always says 64, so its records must hold that many.
void require_full_features(const ContainerIndex& idx);

// The payload of record pos when its SHA-256 equals the record's digest, else nullopt.
std::optional<std::string> proven_payload(const ContainerIndex& idx, size_t pos);

// The PNG packet of an all-black frame of H x W x C samples (H x W when C is 1).
// ValueError above kMaxFramePixels pixels (before allocating) or for a shape PNG
// cannot hold.
std::string black_packet(size_t H, size_t W, size_t C);

}  // namespace qz7::media
