// One-shot Zstandard compression and a bounded decoder.
//
// Thread-safe: every call builds its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"

namespace qz7 {

// Damaged data, or data that is no Zstandard frame.
struct ZstdError : Error {
  using Error::Error;
};
// The data ends inside its frame (or is empty).
struct ZstdTruncatedError : ZstdError {
  using ZstdError::ZstdError;
};

// Compresses data into one frame at level: the frame header records the content
// size, no dictionary, no worker threads; with checksum the frame ends in the
// content checksum (the low 32 bits of XXH64), which every decoder then verifies,
// and is otherwise the same frame. Memory exhaustion throws std::bad_alloc; any
// other failure ZstdError. With checksum, the frame of more than 64 KiB is made a piece
// at a time, with the same bytes, looking for a stop (check_interrupt(), interrupt.h)
// every 64 KiB of input: what that throws ends the call.
std::string zstd_compress(std::string_view data, int level, bool checksum = false);

// A compression context for many calls in a row on one thread: every compress() makes
// zstd_compress's frame, from a context reset to a new one's parameters, but the
// context's memory is kept from one call to the next instead of being allocated and
// returned each time (which, beside other threads, costs every core a TLB
// shootdown). Not thread-safe: one per thread.
class ZstdEncoder {
 public:
  ZstdEncoder();
  ~ZstdEncoder();
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  std::string compress(std::string_view data, int level, bool checksum = false);

 private:
  void* ctx_ = nullptr;  // ZSTD_CCtx, made at the first call
};

// Decodes the first frame of data (bytes after it are ignored). A frame that declares
// more than max_output bytes is refused before decoding, and decoding stops after
// max_output + 1 bytes: both throw OutputLimitError. The output grows step by step,
// never from a size the frame declares.
std::string zstd_decompress(std::string_view data, size_t max_output = SIZE_MAX);

// The first bytes, at most n, that the first frame of data decodes to: fewer when the
// frame or data ends sooner (a cut frame is no error here). Never produces more than
// n bytes. Throws ZstdError for data that is no frame or is damaged within what is
// decoded.
std::string zstd_decompress_head(std::string_view data, size_t n);

// Bytes of the largest Zstandard frame header: enough for zstd_frame_has_checksum.
inline constexpr size_t ZSTD_HEADER_LEN = 18;

// Whether data begins with the header of a Zstandard frame that ends in its content
// checksum, which decoding verifies. False for a frame without it and for anything
// that is no frame. Reads at most the first ZSTD_HEADER_LEN bytes.
bool zstd_frame_has_checksum(std::string_view data);

}  // namespace qz7
