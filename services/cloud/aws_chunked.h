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

struct AwsChunkedBody {
  std::string data;
  std::vector<std::pair<std::string, std::string>> trailers;  // names lower-cased, values trimmed
};

enum class AwsChunkedFault {
  malformed,      // not this framing (a bad size line, a missing line end, bytes after the end)
  incomplete,     // the body ends before the final chunk
  too_large,      // the decoded data would exceed the cap
  bad_signature,  // a chunk's check refused it
};

// Checks one chunk as it ends, the final empty one included: its signature (empty when
// it carried none) and the lower-case hex SHA-256 of its data (what the signature
// signs). False refuses the body. Called in the order of the chunks, so a check may
// carry the previous chunk's signature along.
using AwsChunkCheck = std::function<bool(std::string_view signature, std::string_view data_sha256)>;

// Decodes raw as aws-chunked framing; at most cap bytes of data. With
// signatures_required, every chunk must carry a chunk-signature of 64 lower-case hex
// digits; check (when set) sees every chunk. Returns nullopt and sets fault when raw is
// not such a body or a chunk is refused.
std::optional<AwsChunkedBody> decode_aws_chunked(std::string_view raw, uint64_t cap, bool signatures_required,
                                                 AwsChunkedFault& fault, AwsChunkCheck check = {});

// The same framing decoded as it arrives, a piece at a time: the data goes to a sink as
// it is decoded and each chunk to the check as it ends. Nothing is kept per chunk, so
// what the stream holds does not grow with the number of chunks; the SHA-256 of a
// chunk's data is taken only when there is a check to see it.
class AwsChunkedStream {
 public:
  using Sink = std::function<void(std::string_view data)>;
  AwsChunkedStream(uint64_t cap, bool signatures_required, Sink sink, AwsChunkCheck check = {})
      : cap_(cap), signatures_required_(signatures_required), sink_(std::move(sink)), check_(std::move(check)) {}

  // Decodes the next bytes of the body; false (fault() says why) once the body is not
  // such a framing or passes the cap. Errors of the sink pass.
  bool feed(std::string_view raw);
  // The end of the body: false when it ends before the final chunk.
  bool finish();
  AwsChunkedFault fault() const { return fault_; }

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
  bool chunk_ended();

  enum class State { size_line, data, data_end, trailers, done } state_ = State::size_line;
  const uint64_t cap_;
  const bool signatures_required_;
  Sink sink_;
  AwsChunkCheck check_;
  std::string line_;         // the line read so far
  uint64_t left_ = 0;        // data bytes of the chunk still to come
  std::string signature_;    // the signature of the chunk being read
  std::unique_ptr<Sha256> chunk_digest_;  // of its data, while there is a check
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
