#include "xz.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "errors.h"
#include "interrupt.h"
#include "progress.h"
#include "threads.h"

namespace qz7 {
namespace {

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

// Mirrors the interpreter's mapping of liblzma return codes.
void check(lzma_ret r) {
  switch (r) {
    case LZMA_OK:
    case LZMA_GET_CHECK:
    case LZMA_NO_CHECK:
    case LZMA_STREAM_END:
      return;
    case LZMA_UNSUPPORTED_CHECK:
      throw LzmaError("Unsupported integrity check");
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    case LZMA_MEMLIMIT_ERROR:
      throw LzmaError("Memory usage limit exceeded");
    case LZMA_FORMAT_ERROR:
      throw LzmaError("Input format not supported by decoder");
    case LZMA_OPTIONS_ERROR:
      throw LzmaError("Invalid or unsupported options");
    case LZMA_DATA_ERROR:
      throw LzmaError("Corrupt input data");
    case LZMA_BUF_ERROR:
      throw LzmaError("Insufficient buffer space");
    case LZMA_PROG_ERROR:
      throw LzmaError("Internal error");
    default:
      throw LzmaError("Unrecognized error from liblzma: " + std::to_string(static_cast<int>(r)));
  }
}

// The C library's malloc and free, handed to liblzma explicitly where the match
// finder's hash table (16 MiB at preset 6, 64 MiB at preset 9) is written whole anyway.
// Without an allocator liblzma takes that table from calloc: pages the kernel maps to
// its shared zero page on the first read and replaces on the first write, which in a
// process with threads on other cores costs every one of those cores a TLB shootdown,
// page by page (over a hundred thousand of them in one `compress auto` of a 2 MB
// table). Given an allocator, liblzma clears the table itself, so each page is written
// first. The bytes encoded do not depend on it.
void* lzma_malloc(void*, size_t nmemb, size_t size) {
  if (nmemb && size > SIZE_MAX / nmemb) return nullptr;
  return std::malloc(nmemb * size);
}
void lzma_free(void*, void* p) { std::free(p); }
const lzma_allocator kClearedByLzma = {lzma_malloc, lzma_free, nullptr};
// Whether an encoder's tables for data are made cleared: from 1 MiB of input on, where
// the match finder touches nearly every page of them anyway, and from 64 KiB on while
// the process runs other threads beside this one and another (a pool, passes side by
// side), whose cores the shootdowns would reach. Below that, pages never touched cost
// nothing, and clearing 64 MiB costs more than the faults it saves.
bool clear_tables(size_t size) {
  if (size >= (size_t{1} << 20)) return true;
  return size >= (size_t{64} << 10) && process_threads() >= 3;
}

constexpr size_t kFirstChunk = 8 * 1024;
constexpr size_t kMaxChunk = 32 * 1024 * 1024;
// Input handed to the encoder per call: the interval at which a cancel flag, a stop
// and, when the output has a limit, the limit are looked at (a few hundredths of a
// second of the slowest presets).
constexpr size_t kPiece = 64 * 1024;

}  // namespace

uint32_t xz_fitted_dict(uint32_t preset_dict, uint64_t input_bytes) {
  if (input_bytes >= preset_dict) return preset_dict;
  uint32_t dict = LZMA_DICT_SIZE_MIN;  // 4 KiB
  while (dict < input_bytes) {
    uint32_t power = 1;  // the highest power of two at or below dict
    while (power <= dict / 2) power *= 2;
    dict = dict == power ? power + power / 2 : power * 2;
  }
  return std::min(dict, preset_dict);
}

namespace {

// The one filter of an xz stream at preset, fitted to input_bytes: false for a preset
// liblzma refuses.
bool fitted_options(uint32_t preset, uint64_t input_bytes, lzma_options_lzma& options) {
  if (lzma_lzma_preset(&options, preset)) return false;
  options.dict_size = xz_fitted_dict(options.dict_size, input_bytes);
  return true;
}

}  // namespace

lzma_ret xz_fitted_encoder(lzma_stream* z, uint32_t preset, uint64_t input_bytes) {
  lzma_options_lzma options;
  if (!fitted_options(preset, input_bytes, options)) return LZMA_OPTIONS_ERROR;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_stream_encoder(z, filters, LZMA_CHECK_CRC64);
}

uint64_t xz_encoder_memory(uint32_t preset, uint64_t input_bytes) {
  lzma_options_lzma options;
  if (!fitted_options(preset, input_bytes, options)) return 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t m = lzma_raw_encoder_memusage(filters);
  return m == UINT64_MAX ? 0 : m;
}

bool xz_preset_supported(uint32_t preset) {
  // The encoder takes a preset exactly when liblzma can expand it into LZMA2 options.
  lzma_options_lzma options;
  return !lzma_lzma_preset(&options, preset);
}

namespace {

// The stream of data at preset; with limit, false as soon as the output has grown
// past *limit (out then holds part of it).
bool encode(LzmaStream& z, std::string_view data, uint32_t preset, const std::atomic<bool>* cancel,
            const std::atomic<uint64_t>* limit, std::string& out) {
  // A stream that makes its tables now: cleared by liblzma, or taken from calloc.
  if (!z.s.internal && clear_tables(data.size())) z.s.allocator = &kClearedByLzma;
  // On a stream that has encoded before, liblzma reuses the coder and its memory
  // (when the fitted tables have the same sizes).
  check(xz_fitted_encoder(&z.s, preset, data.size()));
  out.resize(data.size() / 4 + 4096);
  z.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();  // input not yet handed to the encoder
  size_t used = 0, handed = 0;
  lzma_action action = LZMA_RUN;
  while (true) {
    if (z.s.avail_in == 0 && action == LZMA_RUN) {
      progress::advance(handed);  // the piece before is taken in whole
      handed = 0;
      if (left == 0) {
        action = LZMA_FINISH;
      } else {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
        check_interrupt();
        z.s.avail_in = handed = std::min(left, kPiece);
        left -= z.s.avail_in;
      }
    }
    if (used == out.size()) out.resize(out.size() * 2);
    z.s.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    z.s.avail_out = out.size() - used;
    const lzma_ret r = lzma_code(&z.s, action);
    used = out.size() - z.s.avail_out;
    if (r == LZMA_STREAM_END) break;
    check(r);
    if (limit && used > limit->load(std::memory_order_relaxed)) {
      out.resize(used);
      return false;
    }
  }
  out.resize(used);
  return true;
}

std::string encode(LzmaStream& z, std::string_view data, uint32_t preset, const std::atomic<bool>* cancel) {
  std::string out;
  encode(z, data, preset, cancel, nullptr, out);
  return out;
}

}  // namespace

struct XzEncoder::Stream : LzmaStream {};

XzEncoder::XzEncoder() : stream_(std::make_unique<Stream>()) {}
XzEncoder::~XzEncoder() = default;

std::string xz_compress(std::string_view data, uint32_t preset, const std::atomic<bool>* cancel) {
  LzmaStream z;
  return encode(z, data, preset, cancel);
}

std::optional<std::string> xz_compress_within(std::string_view data, uint32_t preset,
                                              const std::atomic<uint64_t>& limit, const std::atomic<bool>* cancel) {
  LzmaStream z;
  std::string out;
  if (!encode(z, data, preset, cancel, &limit, out)) return std::nullopt;
  return out;
}

std::string XzEncoder::compress(std::string_view data, uint32_t preset, const std::atomic<bool>* cancel) {
  // Clearing the kept hash table (64 MiB at preset 9) costs about what a new encoder's
  // first touches cost for 4 KiB of input: a smaller input gets an encoder of its own.
  if (data.size() < kKeptFrom) return xz_compress(data, preset, cancel);
  LzmaStream& z = *stream_;
  try {
    return encode(z, data, preset, cancel);
  } catch (...) {
    // A stream left half-way starts from nothing next time.
    lzma_end(&z.s);
    z.s = LZMA_STREAM_INIT;
    throw;
  }
}

std::string xz_decompress(std::string_view data, const XzDecodeLimits& limits) {
  // At most max_output + 1 bytes are ever produced: the spare byte tells "exactly
  // full" from "too much".
  const size_t cap = limits.max_output == SIZE_MAX ? SIZE_MAX : limits.max_output + 1;
  std::string out;
  bool first = true;
  while (true) {
    LzmaStream z;
    check(lzma_auto_decoder(&z.s, limits.memlimit, LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK));
    z.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    z.s.avail_in = data.size();
    const size_t start = out.size();
    size_t used = start;
    bool eof = false;
    try {
      while (true) {
        if (used == out.size()) {
          // Grow step by step; never from a size the data claims.
          size_t step = used < kFirstChunk ? kFirstChunk : (used > kMaxChunk ? kMaxChunk : used);
          if (step > cap - used) step = cap - used;
          out.resize(used + step);
        }
        z.s.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
        z.s.avail_out = out.size() - used;
        const size_t in_before = z.s.avail_in;
        lzma_ret r = lzma_code(&z.s, LZMA_RUN);
        progress::advance(in_before - z.s.avail_in);
        used = out.size() - z.s.avail_out;
        if (r == LZMA_BUF_ERROR && z.s.avail_in == 0 && z.s.avail_out > 0) r = LZMA_OK;
        check(r);
        if (used > limits.max_output) throw OutputLimitError("decompressed data exceeds the limit");
        if (r == LZMA_STREAM_END) {
          eof = true;
          break;
        }
        if (z.s.avail_out == 0) continue;
        if (z.s.avail_in == 0) break;
      }
    } catch (const LzmaError&) {
      if (first) throw;
      out.resize(start);
      return out;  // leftover bytes that are no valid stream are ignored, as the interpreter does
    }
    out.resize(used);
    first = false;
    if (!eof) throw XzTruncatedError("Compressed data ended before the end-of-stream marker was reached");
    data.remove_prefix(data.size() - z.s.avail_in);
    if (data.empty() || limits.single_stream) return out;
  }
}

std::string xz_decompress_head(std::string_view data, size_t n, uint64_t memlimit) {
  LzmaStream z;
  check(lzma_auto_decoder(&z.s, memlimit, 0));
  std::string out(n, '\0');
  z.s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  z.s.avail_in = data.size();
  z.s.next_out = reinterpret_cast<uint8_t*>(out.data());
  z.s.avail_out = n;
  while (z.s.avail_out > 0) {
    const size_t in_before = z.s.avail_in, out_before = z.s.avail_out;
    const lzma_ret r = lzma_code(&z.s, LZMA_RUN);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_BUF_ERROR) break;  // the data ends inside the stream
    check(r);
    if (z.s.avail_in == in_before && z.s.avail_out == out_before) break;
  }
  out.resize(n - z.s.avail_out);
  return out;
}

bool xz_stream_has_check(std::string_view data) {
  if (data.size() < XZ_HEADER_LEN) return false;
  lzma_stream_flags flags;
  if (lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(data.data())) != LZMA_OK) return false;
  return flags.check != LZMA_CHECK_NONE;
}

}  // namespace qz7
