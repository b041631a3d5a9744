// VCF decoding (vcf_format.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/vcf/vcf_format.h"

namespace qz7::vcf {

// The streams a decode reads; an absent stream is nullopt.
struct VcfStreams {
  std::optional<std::string_view> meta, flags, verbatim, gt;
  std::array<std::optional<std::string_view>, kFixed> columns;
};

// Rebuilds the bytes of a stream set. Streams are needed in the order meta, flags,
// the nine columns, verbatim, gt, and each is read as it is reached, so the first
// fault met is the one reported: KeyError(name) for a missing stream, ValueError
// "truncated varint" / "varint too long", IndexError for a missing flag byte, column
// value, verbatim text, a sample index at or past the sample count or a vocabulary
// id past the vocabulary; OutputLimitError when the output would pass max_output.
// Nothing beyond what reading needs is checked; surplus data is ignored.
std::string decode(const VcfStreams& streams, uint64_t max_output = kMaxOutput);

}  // namespace qz7::vcf
