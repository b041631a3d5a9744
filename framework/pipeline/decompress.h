// decompress: every container the system writes (plain, RAW, bundle and framed stream)
// rebuilt into its input, the output written only when the digest of what was rebuilt
// matches the archive's. Framed and RAW containers in a file are decoded a frame or a
// piece at a time from it, a large queryable container a row group at a time; anything
// else is read and decoded whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/pipeline/framed_decode.h"
#include "framework/pipeline/host.h"
#include "framework/pipeline/queryable_bounded.h"
#include "framework/pipeline/stream_codec.h"

namespace qz7::pipeline {

// The decoders a decompress may need, made when it needs them.
struct Decoders {
  DecoderMaker whole;  // the codec of a domain, its decode of a whole stream set
  std::function<std::unique_ptr<TableCodec>(const std::string& domain)> table;  // a queryable codec
  // Extracts the bundle archive at the input into the output: the number of entries.
  std::function<uint64_t()> extract_bundle;
};

struct DecompressRequest {
  std::string input, output;  // file paths
  std::string output_text;    // the output as the report lines name it
  uint64_t ceiling = UINT64_MAX;
  bool quiet = false;         // no result, bundle or integrity line
};

// Errors: ContainerError with the system's messages ("not a QZ-7 file (only N bytes)",
// "not a QZ-7 file (bad magic b'...')", "unknown codec id N", "truncated raw
// container", "INTEGRITY CHECK FAILED -- ...", ...), a refusal to write over the input,
// and the codecs' and the file system's own.
void decompress(const DecompressRequest& request, const Decoders& decoders, Host& host);

}  // namespace qz7::pipeline
