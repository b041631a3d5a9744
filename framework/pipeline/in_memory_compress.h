// compress of an input taken in memory: the codec's encode of the whole input, its
// stream directory, the verification gate, a RAW candidate (the whole input through the
// backend) made beside them, the smaller container written with the input's digest,
// and the report. An input whose encode would not fit the memory budget takes the
// bounded paths instead (bounded_compress.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/pipeline/bounded_compress.h"
#include "framework/pipeline/host.h"
#include "framework/pipeline/stream_codec.h"

namespace qz7::pipeline {

struct CompressRequest {
  BoundedRequest file;               // domain, paths, the input's name, backend, preset, quiet, ceiling
  std::optional<int64_t> max_lines;  // only the input's first lines (a bound as the codec reads it); then
                                     // never a bounded path
  bool keep_queryable = false;       // a queryable container is kept even where RAW is smaller
};

// The codecs of the request's domain.
struct CompressCodecs {
  InputEncoder* encoder = nullptr;  // the caller's codec, made with its options
  GateDecoderMaker decoder;             // a fresh codec of the domain: the gate decodes with it
  BoundedCodecs bounded;            // the codecs of an input over the budget
};

// Compresses the request's input into a container at its output; the bytes written.
//
// Refused first: an output that names the input (refuse_same_file). The container is
// the codec's (its codec id, the stream directory of its streams at the preset) unless
// the RAW container (magic, RAW_ID, the backend byte, the input through the backend) is
// strictly smaller and the request does not keep a queryable encoding that answers
// queries; a queryable codec whose records no query would reach always gives RAW. Either
// ends with the integrity trailer of the input's bytes. The gate decodes the codec's
// container with a fresh codec before anything is written: a different result is
// ReconstructionMismatch(MISMATCH_LINE), the destination left as it was. Unless quiet,
// the report names the input, both sizes and the counts. Work started ahead for this
// call (work_ahead.h) is taken up; the bytes never depend on it, nor on the threads.
uint64_t compress(const CompressRequest& request, const CompressCodecs& codecs, Host& host);

}  // namespace qz7::pipeline
