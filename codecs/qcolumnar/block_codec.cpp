#include "codecs/qcolumnar/block_codec.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <stdexcept>

#include "codecs/qcolumnar/layout.h"
#include "codecs/qcolumnar/worker_pool.h"
#include "framework/support/errors.h"
#include "framework/support/xz.h"
#include "framework/support/zstd.h"

namespace qz7::qcolumnar {
namespace {

// Largest declared size decoded in one shot into a buffer of that size; larger frames
// decode through the growing streaming path.
constexpr uint64_t kOneShotMax = uint64_t{64} << 20;

[[noreturn]] void corrupt(const char* kind) { throw ValueError(std::string("corrupt qcolumnar block (") + kind + ")"); }

// One xz decoder per thread: re-initialised for every block, it keeps its dictionary
// buffer between blocks instead of allocating it anew.
lzma_stream* thread_xz() {
  struct Holder {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Holder() { lzma_end(&s); }
  };
  thread_local Holder holder;
  return &holder.s;
}

// The first .xz (or legacy .lzma) stream of payload, at most max_out bytes.
std::string decode_xz(std::string_view payload, uint64_t max_out) {
  lzma_stream* s = thread_xz();
  lzma_ret r = lzma_auto_decoder(s, XZ_DECODE_MEMLIMIT, 0);
  if (r == LZMA_MEM_ERROR) corrupt("MemoryError");
  if (r != LZMA_OK) corrupt("LZMAError");
  const uint64_t cap = max_out == UINT64_MAX ? max_out : max_out + 1;  // one byte more tells "too much"
  // A first guess from the payload; the output then grows step by step.
  uint64_t step = payload.size() < (uint64_t{1} << 20) ? payload.size() * 8 : uint64_t{8} << 20;
  if (step < 4096) step = 4096;
  std::string out;
  size_t used = 0;
  s->next_in = reinterpret_cast<const uint8_t*>(payload.data());
  s->avail_in = payload.size();
  try {
    while (true) {
      if (used == out.size()) {
        if (used >= cap) throw ValueError("xz block exceeds decode ceiling");
        const uint64_t room = cap - used;
        out.resize(used + static_cast<size_t>(step < room ? step : room));
        if (step < (uint64_t{32} << 20)) step *= 2;
      }
      s->next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
      s->avail_out = out.size() - used;
      r = lzma_code(s, LZMA_FINISH);
      used = out.size() - s->avail_out;
      if (used > max_out) throw ValueError("xz block exceeds decode ceiling");
      if (r == LZMA_STREAM_END) break;
      if (r == LZMA_OK) continue;
      if (r == LZMA_BUF_ERROR && s->avail_in == 0) corrupt("EOFError");  // the stream is cut short
      if (r == LZMA_BUF_ERROR) continue;  // the output was full; it grows above
      if (r == LZMA_MEM_ERROR) corrupt("MemoryError");
      corrupt("LZMAError");
    }
  } catch (const std::bad_alloc&) {
    corrupt("MemoryError");
  }
  out.resize(used);
  return out;
}

std::string decode_zstd_streaming(std::string_view payload, uint64_t max_out) {
  try {
    return zstd_decompress(payload, max_out > SIZE_MAX - 1 ? SIZE_MAX - 1 : static_cast<size_t>(max_out));
  } catch (const OutputLimitError&) {
    throw ValueError("zstd block exceeds decode ceiling");
  } catch (const ZstdTruncatedError&) {
    corrupt("EOFError");
  } catch (const ZstdError&) {
    throw ValueError("corrupt zstd block");
  } catch (const std::bad_alloc&) {
    corrupt("MemoryError");
  }
}

// One decompression context per thread, reused across blocks.
ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(d); }
  };
  thread_local Holder holder;
  return holder.d;
}

// One-shot decode of a frame into exactly n bytes; false on any error or another size.
bool decode_exact(std::string_view frame, char* dst, size_t n) {
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return false;
  const size_t r = ZSTD_decompressDCtx(d, dst, n, frame.data(), frame.size());
  return !ZSTD_isError(r) && r == n;
}

// The first frame of payload and its declared content size, when it is complete and
// declares one.
bool first_frame(std::string_view payload, std::string_view& frame, unsigned long long& declared) {
  declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return false;
  const size_t fsize = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  if (ZSTD_isError(fsize)) return false;
  frame = payload.substr(0, fsize);
  return true;
}

}  // namespace

std::string tag_block(uint8_t tag, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 1);
  out.push_back(static_cast<char>(tag));
  out.append(payload);
  return out;
}

std::string zstd_block_payload(std::string_view raw, ZstdEncoder* zstd) {
  return zstd ? zstd->compress(raw, 19, true) : zstd_compress(raw, 19, true);
}

std::optional<std::string> zstd_candidate(std::string_view raw, ZstdEncoder* zstd) {
  try {
    return zstd_block_payload(raw, zstd);
  } catch (const ZstdError&) {
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

bool block_carries_check(std::string_view head) {
  if (head.empty()) return false;
  const std::string_view payload = head.substr(1);
  if (static_cast<uint8_t>(head[0]) == B_BLK_XZ) return xz_stream_has_check(payload);
  if (static_cast<uint8_t>(head[0]) == B_BLK_ZSTD) return zstd_frame_has_checksum(payload);
  return false;
}

std::string block_compress(std::string_view raw, uint32_t preset, bool zstd_only) {
  if (zstd_only) {
    try {
      return tag_block(B_BLK_ZSTD, zstd_block_payload(raw));
    } catch (const ZstdError& e) {
      throw ValueError(std::string("zstd compression failed: ") + e.what());
    }
  }
  std::string best = tag_block(B_BLK_XZ, xz_compress(raw, preset));
  // A zstd failure leaves the xz block.
  const std::optional<std::string> z = zstd_candidate(raw);
  if (z && z->size() + 1 < best.size()) return tag_block(B_BLK_ZSTD, *z);
  return best;
}

std::vector<std::string> compress_blocks(const std::vector<std::string_view>& payloads, uint32_t preset,
                                         bool zstd_only, WorkerPool* pool) {
  const size_t n = payloads.size();
  std::vector<std::string> out(n);
  if (!pool) {
    for (size_t i = 0; i < n; ++i) out[i] = block_compress(payloads[i], preset, zstd_only);
    return out;
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return payloads[a].size() > payloads[b].size(); });
  if (zstd_only) {
    run_indexed(pool, n, [&](size_t k) { out[order[k]] = block_compress(payloads[order[k]], preset, true); });
    return out;
  }
  // Job k < n is the xz candidate of block order[k], job n + k its zstd candidate.
  std::vector<std::string> zstd(n);
  std::vector<char> zstd_ok(n, 0);
  run_indexed(pool, 2 * n, [&](size_t job) {
    const size_t i = order[job % n];
    if (job < n) {
      out[i] = tag_block(B_BLK_XZ, xz_compress(payloads[i], preset));
      return;
    }
    // A zstd failure leaves the xz block.
    if (std::optional<std::string> z = zstd_candidate(payloads[i])) {
      zstd[i] = std::move(*z);
      zstd_ok[i] = 1;
    }
  });
  for (size_t i = 0; i < n; ++i)
    if (zstd_ok[i] && zstd[i].size() + 1 < out[i].size()) out[i] = tag_block(B_BLK_ZSTD, zstd[i]);
  return out;
}

std::optional<uint64_t> block_decoded_size(std::string_view head, std::string_view tail) {
  if (head.size() < 2) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(head[0]);
  if (tag == B_BLK_ZSTD) {
    const unsigned long long declared = ZSTD_getFrameContentSize(head.data() + 1, head.size() - 1);
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    return static_cast<uint64_t>(declared);
  }
  if (tag != B_BLK_XZ || tail.size() < LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const auto* end = reinterpret_cast<const uint8_t*>(tail.data()) + tail.size();
  lzma_stream_flags flags;
  if (lzma_stream_footer_decode(&flags, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return std::nullopt;
  if (flags.backward_size > tail.size() - LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const size_t index_size = static_cast<size_t>(flags.backward_size);
  lzma_index* index = nullptr;
  uint64_t memlimit = uint64_t{1} << 20;
  size_t pos = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, end - LZMA_STREAM_HEADER_SIZE - index_size, &pos,
                               index_size) != LZMA_OK)
    return std::nullopt;
  const uint64_t size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return size;
}

uint64_t zstd_block_declared_size(std::string_view blk, uint64_t max_out) {
  if (blk.size() < 2 || static_cast<uint8_t>(blk[0]) != B_BLK_ZSTD) return 0;
  const unsigned long long declared = ZSTD_getFrameContentSize(blk.data() + 1, blk.size() - 1);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return 0;
  return declared <= max_out && declared <= kOneShotMax ? declared : 0;
}

bool zstd_block_decode_into(std::string_view blk, char* dst, uint64_t n) {
  // The whole payload: a payload with bytes after its frame fails here and takes the
  // general path, which ignores them.
  return blk.size() >= 2 && decode_exact(blk.substr(1), dst, static_cast<size_t>(n));
}

std::string block_decompress(std::string_view blk, uint64_t max_out) {
  if (blk.empty()) throw ValueError("empty qcolumnar block");
  const uint8_t tag = static_cast<uint8_t>(blk[0]);
  const std::string_view payload = blk.substr(1);
  if (tag == B_BLK_XZ) return decode_xz(payload, max_out);
  if (tag != B_BLK_ZSTD) throw ValueError("unknown qcolumnar block codec " + std::to_string(tag));
  std::string_view frame;
  unsigned long long declared;
  if (first_frame(payload, frame, declared)) {
    if (declared > max_out) throw ValueError("zstd block exceeds decode ceiling");
    if (declared <= kOneShotMax) {
      std::string out;
      try {
        out.resize(static_cast<size_t>(declared));
      } catch (const std::bad_alloc&) {
        corrupt("MemoryError");
      }
      if (decode_exact(frame, out.data(), out.size())) return out;
    }
  }
  // No declared size, a large one, or a frame the one-shot decode refused: the
  // streaming decoder gives the bytes or the precise error.
  return decode_zstd_streaming(payload, max_out);
}

}  // namespace qz7::qcolumnar
