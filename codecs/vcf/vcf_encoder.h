// VCF encoding (vcf_format.h): one call encodes one list of lines on its own.
#pragma once

#include <string_view>
#include <vector>

#include "framework/support/stream_set.h"

namespace qz7::vcf {

struct Encoding {
  StreamSet streams;
  Stats stats;  // lines, structured, verbatim, samples, vocab
};

// Encodes lines (Latin-1, without their "\n"; trailing_nl is recorded only). Never
// fails on malformed VCF: a line that does not fit is stored verbatim, and a POS
// that is not canonical decimal (or whose delta would not fit a 70-bit zigzag
// varint) turns POS delta coding off for the call.
Encoding encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl);

}  // namespace qz7::vcf
