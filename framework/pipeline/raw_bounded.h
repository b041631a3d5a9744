// compress into a RAW container written as the input is read: the whole input through
// one backend's streaming encoder (raw_stream.h), without a codec, gated by decoding
// what was written against the input, a piece at a time. Memory is bounded by the
// encoder and a few pieces whatever the size of the input.
#pragma once

#include <cstdint>
#include <string>

#include "framework/pipeline/host.h"

namespace qz7::pipeline {

struct RawOptions {
  std::string domain;      // the domain asked for, for the report
  std::string name;        // the input as the report names it
  int64_t backend = 0, preset = 9;
  bool quiet = false;      // no report lines
  std::string first_line;  // printed before the report when not empty
};

// Writes the RAW container of the file at input to output (an AtomicFile: in place only
// once gated); the bytes written. An output that cannot be read back (a pipe, a device)
// has its payload decoded and compared as it is written. A payload that does not
// rebuild the input: ReconstructionMismatch(MISMATCH_LINE), nothing in place.
// ValueError "bytes must be in range(0, 256)" for a backend outside 0..255.
uint64_t compress_raw_streaming(const std::string& input, const std::string& output, const RawOptions& options,
                                Host& host);

}  // namespace qz7::pipeline
