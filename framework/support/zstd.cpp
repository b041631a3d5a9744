#include "zstd.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "interrupt.h"
#include "progress.h"

namespace qz7 {
namespace {

constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 32 * 1024 * 1024;
// Input handed to the encoder per call when it is compressed a piece at a time: a stop
// is looked for between pieces.
constexpr size_t kPiece = 64 * 1024;

struct DCtx {
  ZSTD_DStream* d = ZSTD_createDStream();
  ~DCtx() { ZSTD_freeDStream(d); }
};

}  // namespace

namespace {

// The frame of data, its size pledged, read in place (a stable input buffer) as the
// input handed to the encoder grows by kPiece bytes a call, with a look for a stop
// (check_interrupt()) before each: the encoder reads what it has been handed as one
// call reads the whole, so the frame is ZSTD_compress2's, whatever its window. Into
// out, which holds ZSTD_compressBound(data.size()) bytes. Returns the frame's size or
// zstd's error.
size_t compress_in_pieces(ZSTD_CCtx* c, std::string_view data, std::string& out) {
  size_t n = ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_setPledgedSrcSize(c, data.size());
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), 0, 0};
  while (!ZSTD_isError(n)) {
    check_interrupt();
    input.size = std::min(data.size(), input.size + kPiece);
    if (input.size < data.size()) {
      n = ZSTD_compressStream2(c, &output, &input, ZSTD_e_continue);
      continue;
    }
    do {
      n = ZSTD_compressStream2(c, &output, &input, ZSTD_e_end);
    } while (!ZSTD_isError(n) && n != 0 && output.pos < output.size);
    if (ZSTD_isError(n)) return n;
    if (n != 0) return static_cast<size_t>(-ZSTD_error_dstSize_tooSmall);
    return output.pos;
  }
  return n;
}

// One frame from a context as a new one would make it: its parameters are reset first.
std::string compress_with(ZSTD_CCtx* c, std::string_view data, int level, bool checksum) {
  size_t n = ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  if (ZSTD_isError(n)) {
  } else if (!checksum) {
    n = ZSTD_compressCCtx(c, out.data(), out.size(), data.data(), data.size(), level);
  } else {
    n = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    if (!ZSTD_isError(n))
      n = data.size() > kPiece ? compress_in_pieces(c, data, out)
                               : ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  }
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    throw ZstdError(ZSTD_getErrorName(n));
  }
  out.resize(n);
  progress::advance(data.size());
  return out;
}

}  // namespace

std::string zstd_compress(std::string_view data, int level, bool checksum) {
  ZstdEncoder z;
  return z.compress(data, level, checksum);
}

ZstdEncoder::ZstdEncoder() = default;

ZstdEncoder::~ZstdEncoder() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

std::string ZstdEncoder::compress(std::string_view data, int level, bool checksum) {
  if (!ctx_) ctx_ = ZSTD_createCCtx();
  if (!ctx_) throw std::bad_alloc();
  return compress_with(static_cast<ZSTD_CCtx*>(ctx_), data, level, checksum);
}

std::string zstd_decompress(std::string_view data, size_t max_output) {
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > max_output)
    throw OutputLimitError("zstd frame declares more than the limit");
  DCtx z;
  if (!z.d) throw std::bad_alloc();
  const size_t cap = max_output == SIZE_MAX ? SIZE_MAX : max_output + 1;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used == cap) throw OutputLimitError("zstd output exceeds the limit");
      size_t step = used < kFirstChunk ? kFirstChunk : (used > kMaxChunk ? kMaxChunk : used);
      if (step > cap - used) step = cap - used;
      out.resize(used + step);
    }
    ZSTD_outBuffer o{out.data(), out.size(), used};
    const size_t in_before = in.pos;
    const size_t r = ZSTD_decompressStream(z.d, &o, &in);
    progress::advance(in.pos - in_before);
    used = o.pos;
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      throw ZstdError(ZSTD_getErrorName(r));
    }
    if (used > max_output) throw OutputLimitError("zstd output exceeds the limit");
    if (r == 0) break;  // the first frame is complete and flushed
    if (in.pos == in.size && o.pos < o.size) throw ZstdTruncatedError("zstd data ends inside its frame");
  }
  out.resize(used);
  return out;
}

std::string zstd_decompress_head(std::string_view data, size_t n) {
  DCtx z;
  if (!z.d) throw std::bad_alloc();
  std::string out(n, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (o.pos < o.size) {
    const size_t in_before = in.pos, out_before = o.pos;
    const size_t r = ZSTD_decompressStream(z.d, &o, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
      throw ZstdError(ZSTD_getErrorName(r));
    }
    if (r == 0) break;  // the first frame is complete
    if (in.pos == in_before && o.pos == out_before) break;  // the data ends inside the frame
  }
  out.resize(o.pos);
  return out;
}

bool zstd_frame_has_checksum(std::string_view data) {
  ZSTD_frameHeader header;
  const size_t n = std::min(data.size(), ZSTD_HEADER_LEN);
  if (ZSTD_getFrameHeader(&header, data.data(), n) != 0) return false;
  return header.frameType == ZSTD_frame && header.checksumFlag != 0;
}

}  // namespace qz7
