// Request bodies framed in signed or unsigned "aws-chunked" form, as S3 clients send
// uploads whose digest they compute while they send: a run of chunks, each
// "<hex size>[;chunk-signature=<hex>]\r\n<data>\r\n", a last chunk of size 0, then
// optional trailer lines "<name>:<value>\r\n" and an empty line.
//
// Plain C++, no Python. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/support/chunk_size.h"
#include "framework/support/sha256.h"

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

// The same framing decoded as it arrives, a piece at a time: the data goes to a sink as
// it is decoded (nothing of it is kept here), and each chunk is recorded with the
// SHA-256 of its data (what its signature signs) in place of the data.
class AwsChunkedStream {
 public:
  using Sink = std::function<void(std::string_view data)>;
  AwsChunkedStream(uint64_t cap, bool signatures_required, Sink sink)
      : cap_(cap), signatures_required_(signatures_required), sink_(std::move(sink)) {}

  // Decodes the next bytes of the body; false (fault() says why) once the body is not
  // such a framing or passes the cap. Errors of the sink pass.
  bool feed(std::string_view raw);
  // The end of the body: false when it ends before the final chunk.
  bool finish();
  AwsChunkedFault fault() const { return fault_; }

  // One chunk as decoded: its size, its signature (empty when none) and the SHA-256 of
  // its data in lower-case hex.
  struct Chunk {
    uint64_t size = 0;
    std::string signature, data_sha256;
  };
  const std::vector<Chunk>& chunks() const { return chunks_; }
  const std::vector<std::pair<std::string, std::string>>& trailers() const { return trailers_; }
  uint64_t size() const { return size_; }

 private:
  bool fail(AwsChunkedFault f) {
    fault_ = f;
    failed_ = true;
    return false;
  }
  bool size_line(std::string_view line);
  bool trailer_line(std::string_view line);

  enum class State { size_line, data, data_end, trailers, done } state_ = State::size_line;
  const uint64_t cap_;
  const bool signatures_required_;
  Sink sink_;
  std::string line_;         // the line read so far
  uint64_t left_ = 0;        // data bytes of the chunk still to come
  std::unique_ptr<Sha256> chunk_digest_;
  std::vector<Chunk> chunks_;
  std::vector<std::pair<std::string, std::string>> trailers_;
  uint64_t size_ = 0;
  bool failed_ = false;
  AwsChunkedFault fault_ = AwsChunkedFault::malformed;
};

// The string a chunk signature signs (the "AWS4-HMAC-SHA256-PAYLOAD" form): the
// request's x-amz-date, its credential scope ("date/region/service/aws4_request"),
// the previous signature (the request's own for the first chunk) and the chunk data.
std::string chunk_string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view previous,
                                 std::string_view data);
// The same from the SHA-256 of the chunk data (lower-case hex).
std::string chunk_string_to_sign_digest(std::string_view amz_date, std::string_view scope, std::string_view previous,
                                        std::string_view data_sha256);

}  // namespace qz7::cloud
