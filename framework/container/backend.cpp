/*
 * Turns one payload at a time into a stored, zstd or xz stream and back, and estimates the memory
 * its encoder will take. Each function branches on the backend value: stored first, then zstd, and
 * whatever is left is handled as xz. Decoder exceptions become ContainerError, while compressor
 * errors pass through unchanged. The functions share no state; pack sizes its worker threads from
 * the estimates, and unpack_each reads payloads through decode_stream.
 */
#include "backend.h"

#include <algorithm>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize
#include <zstd.h>

#include "framework/support/memory.h"
#include "framework/support/xz.h"
#include "framework/support/zstd.h"

namespace qz7::container {

std::string backend_compress(std::string_view data, int64_t backend, int64_t preset,
                             const std::atomic<bool>* cancel, XzEncoder* xz) {
  if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
  if (backend == B_STORED) return std::string(data);
  if (backend == B_ZSTD) return zstd_compress(data, zstd_level(preset), true);
  // Checked before the cast to 32 bits, which would otherwise wrap: 4294967302 would quietly
  // compress at preset 6.
  if (preset < 0 || preset > UINT32_MAX) throw LzmaError("Invalid or unsupported options");
  if (xz) return xz->compress(data, static_cast<uint32_t>(preset), cancel);
  return xz_compress(data, static_cast<uint32_t>(preset), cancel);
}

std::optional<std::string> backend_compress_within(std::string_view data, int64_t backend, int64_t preset,
                                                   const std::atomic<uint64_t>& limit,
                                                   const std::atomic<bool>* cancel) {
  // The limit has no effect here, so the result always holds a payload; backend_compress does its
  // own cancel check.
  if (backend == B_STORED || backend == B_ZSTD) return backend_compress(data, backend, preset, cancel);
  if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
  if (preset < 0 || preset > UINT32_MAX) throw LzmaError("Invalid or unsupported options");
  return xz_compress_within(data, static_cast<uint32_t>(preset), limit, cancel);
}

uint64_t encoder_memory(int64_t backend, int64_t preset) {
  if (backend == B_STORED) return 0;
  if (backend == B_ZSTD) return ZSTD_estimateCCtxSize(zstd_level(preset));
  // A preset that backend_compress refuses gives 0 here, not an exception.
  if (preset < 0 || preset > UINT32_MAX) return 0;
  return xz_encoder_memory(static_cast<uint32_t>(preset), UINT64_MAX);
}

uint64_t encoder_reserve(int64_t backend, int64_t preset, uint64_t input_bytes) {
  if (backend == B_STORED) return 0;
  // zstd reads a source size of 0 as unknown, so an empty input gets the estimate for the level's
  // full window.
  if (backend == B_ZSTD)
    return ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(zstd_level(preset), input_bytes, 0));
  if (preset < 0 || preset > UINT32_MAX) return 0;
  return xz_encoder_memory(static_cast<uint32_t>(preset), input_bytes);
}

uint64_t encoder_memory(int64_t backend, int64_t preset, uint64_t input_bytes) {
  const uint64_t whole = encoder_reserve(backend, preset, input_bytes);
  // Under an address-space limit what counts is what the encoder maps, touched or not.
  if (backend == B_STORED || backend == B_ZSTD || address_space_limited()) return whole;
  // Saturates where nine times the input would overflow. With whole at 100 MiB, a 1 MiB input
  // gives 10 + 9 = 19 MiB; a 20 MiB input gives 190 MiB, which the min below cuts back to 100.
  const uint64_t filled = input_bytes > (UINT64_MAX - whole / 10) / 9 ? UINT64_MAX : whole / 10 + input_bytes * 9;
  return std::min(whole, filled);
}

bool payload_carries_check(std::string_view head, int64_t backend) {
  if (backend == B_STORED) return false;
  if (backend == B_ZSTD) return zstd_frame_has_checksum(head);
  return xz_stream_has_check(head);
}

std::string backend_decompress(std::string_view data, int64_t backend, uint64_t ceiling) {
  // The ceiling isn't applied to stored bytes, and unpack_each likewise leaves them out of its
  // running total.
  if (backend == B_STORED) return std::string(data);
  // Stays one below SIZE_MAX so that limit + 1 still fits in a size_t.
  const size_t limit = ceiling >= SIZE_MAX ? SIZE_MAX - 1 : static_cast<size_t>(ceiling);
  if (backend == B_ZSTD) {
    try {
      return zstd_decompress(data, limit);
    } catch (const ZstdTruncatedError&) {
      // decode_stream searches for "(EOFError)" and "exceeds decode ceiling" in these messages, so
      // a change of wording must be made in both places.
      throw ContainerError("corrupt backend stream (EOFError)");
    } catch (const ZstdError&) {
      throw ContainerError("corrupt zstd stream");
    } catch (const OutputLimitError&) {
      throw ContainerError("zstd output exceeds decode ceiling");
    }
  }
  XzDecodeLimits limits;
  limits.memlimit = XZ_MEMLIMIT;
  limits.max_output = limit;
  limits.single_stream = true;
  try {
    return xz_decompress(data, limits);
  } catch (const XzTruncatedError&) {
    throw ContainerError("corrupt backend stream (EOFError)");
  } catch (const LzmaError&) {
    throw ContainerError("corrupt backend stream (LZMAError)");
  } catch (const OutputLimitError&) {
    throw ContainerError("xz output exceeds decode ceiling");
  }
}

std::string backend_decompress_head(std::string_view data, int64_t backend, size_t n) {
  if (backend == B_STORED) return std::string(data.substr(0, n));
  try {
    if (backend == B_ZSTD) return zstd_decompress_head(data, n);
    return xz_decompress_head(data, n, XZ_MEMLIMIT);
  } catch (const ZstdError&) {
    throw ContainerError("corrupt zstd stream");
  } catch (const LzmaError&) {
    throw ContainerError("corrupt backend stream (LZMAError)");
  }
}

std::string decode_stream(std::string_view payload, int64_t backend, uint64_t ceiling, std::string_view name) {
  try {
    return backend_decompress(payload, backend, ceiling);
  } catch (const ContainerError& e) {
    const std::string_view msg = e.what();
    // A stored payload raises no ContainerError above, so anything but zstd here is xz.
    const std::string which = (backend == B_ZSTD ? "the zstd stream of '" : "the xz stream of '") + std::string(name) + "'";
    std::string why;
    if (msg.find("(EOFError)") != std::string_view::npos) {
      why = which + " is cut";
    } else if (msg.find("exceeds decode ceiling") != std::string_view::npos) {
      why = which + " decodes to more than an archive may hold";
    } else {
      why = which + " is damaged";
    }
    // Keeps the original message as the first argument, so callers that match on what was thrown
    // below still can, and adds the readable reason as the second.
    throw ContainerError(e.what(), "damaged archive: " + why);
  }
}

}  // namespace qz7::container
