// The sample of a file that the savings scan compresses.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz7::doctor {

// How many bytes of head (the first bytes of a file of file_size bytes) make its
// sample. A file no longer than head is its own sample, whole. Otherwise the sample
// ends just after the last line feed of head, so that line-oriented codecs see whole
// lines; when head holds none, or only one as its first byte, it is kept as it is.
size_t sample_length(std::string_view head, uint64_t file_size);

}  // namespace qz7::doctor
