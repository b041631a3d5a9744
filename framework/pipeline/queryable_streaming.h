// compress --stream of a queryable table or NDJSON file: the codec reads the input a
// row group at a time and holds only the stream set it makes (encode_streaming); the
// gate decodes it against the input read back whole. An input whose gate would not fit
// the memory budget is written a row group at a time instead (queryable_bounded.h).
#pragma once

#include <cstdint>

#include "framework/pipeline/bounded_compress.h"
#include "framework/pipeline/host.h"
#include "framework/pipeline/queryable_bounded.h"
#include "framework/pipeline/stream_codec.h"

namespace qz7::pipeline {

// The codecs of the request's domain (qcolumnar, qjson).
struct StreamingCodecs {
  TableCodec* encoder = nullptr;  // the caller's codec, made with its options
  bool bounded = false;           // whether it has a bounded encode (encode_bounded) too
  GateDecoderMaker decoder;           // a fresh codec of the domain: the gate decodes with it
  TableCodecMaker table_decoder;  // the same, for the gate a row group at a time
};

// Writes the plain container of the request's input (the codec's id and its stream
// directory at the preset, its integrity trailer; never RAW); the bytes written.
// Refused first: an output that names the input (refuse_same_file). A decode that does
// not give the input back: ReconstructionMismatch(MISMATCH_LINE), nothing written.
// Unless quiet, the report names the input, the sizes and the counts.
uint64_t compress_queryable_streaming(const BoundedRequest& request, const StreamingCodecs& codecs, Host& host);

}  // namespace qz7::pipeline
