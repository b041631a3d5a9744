// The image size an image-codec payload declares, read from its header alone.
//
// Decoding a payload of a stream set is only safe once its size is known: the
// decoder checks what the header declares against the image the meta record
// describes before it hands the payload to an image decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/support/varint.h"

namespace qz7::dicom {

struct ImageSize {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t components = 0;
  uint64_t sample_bytes = 0;  // bytes of one decoded sample: 1, 2 or 4

  // width × height × components × sample_bytes, exact.
  u128 bytes() const;
};

// The size declared by a JPEG 2000 codestream (SOC, then SIZ), a JP2 file (its
// codestream box; one with a palette box is refused, since a palette widens the
// decoded image), or a JPEG-LS stream (SOI, then SOF55, SPIFF header and other
// marker segments skipped). nullopt when the payload is none of these, its header
// is cut short or malformed, its components are subsampled or of different widths,
// or a dimension is 0. Never reads outside blob.
std::optional<ImageSize> read_image_header(std::string_view blob);

}  // namespace qz7::dicom
