#include "backend.h"

#include "framework/support/xz.h"
#include "framework/support/zstd.h"

namespace qz7::container {

std::string backend_compress(std::string_view data, int64_t backend, int64_t preset) {
  if (backend == B_STORED) return std::string(data);
  if (backend == B_ZSTD) return zstd_compress(data, zstd_level(preset));
  if (preset < 0 || preset > UINT32_MAX) throw LzmaError("Invalid or unsupported options");
  return xz_compress(data, static_cast<uint32_t>(preset));
}

std::string backend_decompress(std::string_view data, int64_t backend, uint64_t ceiling) {
  if (backend == B_STORED) return std::string(data);
  const size_t limit = ceiling >= SIZE_MAX ? SIZE_MAX - 1 : static_cast<size_t>(ceiling);
  if (backend == B_ZSTD) {
    try {
      return zstd_decompress(data, limit);
    } catch (const ZstdTruncatedError&) {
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

}  // namespace qz7::container
