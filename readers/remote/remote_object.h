// A queryable container behind an HTTP server that answers byte ranges: the range
// GETs of one object with their running counters, and the walk of its stream
// directory that decodes every stream but "blocks" and finds where the blocks lie.
//
// The directory sits at the front of the object and every stream but "blocks" is
// small, so a reader fetches the front once (growing it only where a small stream
// reaches further), never the blocks payload, and from then on one range per block a
// query needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/container/directory_check.h"
#include "readers/remote/http_range.h"

namespace qz7::readers {

using qcolumnar::i128;

// Default size of the first fetch and smallest size of a later one that grows the header.
inline constexpr uint64_t HEADER_CHUNK = 65536;
// Default ceiling of the small streams of one object, declared and decoded, and of a
// reply that ignores the range (the whole object).
inline constexpr uint64_t MAX_STREAM_BYTES = uint64_t{1} << 28;

// The streams of the directory and where the blocks payload starts.
struct RemoteDirectory {
  // Every stream but "blocks", decoded, in directory order; a repeated name keeps its
  // first place and takes the later bytes.
  std::vector<std::pair<std::string, std::string>> streams;
  uint64_t blocks_abs = 0;  // absolute offset of the first byte of the blocks payload
  // Whether the directory's checksum was verified, or the archive was written before
  // directories carried one.
  container::DirectoryCheck state = container::DirectoryCheck::unchecked;
};

// Thread-safe: fetches may run on several threads at once; no counter update is lost.
class RemoteObject {
 public:
  // check_url's ContainerError for anything but an http or https URL. max_stream_bytes
  // caps the small streams together (declared payload and name bytes, and decoded
  // bytes) and any reply that is not a 206; a request that receives nothing for
  // idle_timeout (> 0) is given up (range_get).
  RemoteObject(std::string url, uint64_t max_stream_bytes,
               std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT);

  const std::string& url() const { return url_; }
  const std::string& shown_url() const { return shown_; }
  uint64_t max_stream_bytes() const { return max_stream_bytes_; }

  // Response-body bytes and count of the requests that completed.
  uint64_t http_bytes() const { return bytes_.load(); }
  uint64_t http_requests() const { return requests_.load(); }

  // The object's size: the total of the last Content-Range that stated one as an
  // integer (read as int() reads text), or the length of the last reply that was the
  // whole object; nullopt before either.
  std::optional<i128> file_size() const;

  struct Fetched {
    std::string data;
    bool whole = false;  // the reply ignored the range: data is the whole object
  };
  // One range GET of length bytes from start (REQUIRES length >= 1). A 206 reply gives
  // at most length bytes (fewer at the end of the object), any other 2xx reply the
  // whole object, at most max_stream_bytes. Errors of range_get;
  // ContainerError("truncated container") for a range that ends past 2^63 (no object
  // is that large).
  Fetched fetch(const HeaderList& headers, u128 start, u128 length);

  // A block read: exactly length bytes from a 206 reply starting at start. No request
  // for length 0 (empty bytes). ContainerError "<url>: block read returned <n> bytes
  // for a range of <length>" for a short reply, "<url>: block range beyond the end of
  // any object" past 2^63; the refusals of range_get with require_partial.
  std::string fetch_block(const HeaderList& headers, u128 start, u128 length);

  // Walks the stream directory at offset 5 of the object, buf being its bytes from
  // offset 0. Where the walk needs bytes past what it holds, it fetches from the end
  // of what it holds at least chunk bytes (exactly the shortfall when larger); after
  // the "blocks" entry, whose payload is never fetched, it starts again at the first
  // byte after that payload. Errors, all raised before anything beyond is fetched:
  // ValueError "truncated varint" / "varint too long"; ContainerError "bad stream
  // count" (more than 64), "truncated container" (the object ends, or a fetch brings
  // nothing), "small streams exceed max_stream_bytes (<n>)", "not a queryable
  // container (missing meta/index/blocks)", "stream body out of range" for a blocks
  // payload that runs past the end of the object once its size is known (as the
  // seek reader refuses it); StreamNameError for a name that is not
  // UTF-8; backend_decompress's errors (its ceiling the smaller of backend_ceiling and
  // what max_stream_bytes leaves); fetch's errors.
  RemoteDirectory parse_header(const HeaderList& headers, std::string buf, uint64_t chunk, uint64_t backend_ceiling);

 private:
  void note_reply(const RangeReply& reply);

  std::string url_, shown_;
  uint64_t max_stream_bytes_;
  std::chrono::milliseconds idle_timeout_;
  std::atomic<uint64_t> bytes_{0}, requests_{0};
  mutable std::mutex size_mu_;
  std::optional<i128> file_size_;
};

}  // namespace qz7::readers
