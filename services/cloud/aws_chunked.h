// Request bodies framed in signed or unsigned "aws-chunked" form, as S3 clients send
// uploads whose digest they compute while they send: a run of chunks, each
// "<hex size>[;chunk-signature=<hex>]\r\n<data>\r\n", a last chunk of size 0, then
// optional trailer lines "<name>:<value>\r\n" and an empty line.
//
// Plain C++, no Python. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/support/chunk_size.h"

namespace qz7::cloud {

// One decoded chunk: where its data sits in the decoded body, and its signature
// (empty when the chunk carried none).
struct AwsChunk {
  size_t offset = 0, size = 0;
  std::string signature;
};

struct AwsChunkedBody {
  std::string data;
  std::vector<AwsChunk> chunks;  // the last one is the empty final chunk
  std::vector<std::pair<std::string, std::string>> trailers;  // names lower-cased, values trimmed
};

enum class AwsChunkedFault {
  malformed,   // not this framing (a bad size line, a missing line end, bytes after the end)
  incomplete,  // the body ends before the final chunk
  too_large,   // the decoded data would exceed the cap
};

// Decodes raw as aws-chunked framing; at most cap bytes of data. With
// signatures_required, every chunk must carry a chunk-signature of 64 lower-case hex
// digits. Returns nullopt and sets fault when raw is not such a body.
std::optional<AwsChunkedBody> decode_aws_chunked(std::string_view raw, uint64_t cap, bool signatures_required,
                                                 AwsChunkedFault& fault);

// The string a chunk signature signs (the "AWS4-HMAC-SHA256-PAYLOAD" form): the
// request's x-amz-date, its credential scope ("date/region/service/aws4_request"),
// the previous signature (the request's own for the first chunk) and the chunk data.
std::string chunk_string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view previous,
                                 std::string_view data);

}  // namespace qz7::cloud
