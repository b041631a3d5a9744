/*
 * Compresses and decompresses one payload piece by piece with liblzma or zstd, or passes it on
 * unchanged when stored; a backend that is neither stored nor zstd runs as xz. Each object owns
 * its library context and a 1 MiB output buffer, and calls its sink from within update and finish.
 * What the sink gets is a view that holds only until it returns, as the next step writes over the
 * buffer. Pieces go to update in order, then finish is called once: it flushes what an encoder
 * still holds, or throws for a compressed payload that was cut short.
 */
#include "raw_stream.h"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "framework/support/xz.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// Output is handed on in pieces of this size.
constexpr size_t kOutPiece = size_t{1} << 20;

[[noreturn]] void lzma_failure(lzma_ret r) {
  // Callers filter out the codes that mean success; a code without its own case keeps its number,
  // so LZMA_PROG_ERROR gives a text ending in 11.
  switch (r) {
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    case LZMA_OPTIONS_ERROR:
      throw LzmaError("Invalid or unsupported options");
    default:
      throw LzmaError("Unrecognized error from liblzma: " + std::to_string(static_cast<int>(r)));
  }
}

[[noreturn]] void zstd_failure(size_t r, bool decoding) {
  if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  if (decoding) throw c::ContainerError("corrupt zstd stream");
  throw ZstdError(ZSTD_getErrorName(r));
}

}  // namespace

struct RawEncoder::State {
  int64_t backend;
  Sink sink;
  std::string out;
  lzma_stream xz = LZMA_STREAM_INIT;
  ZSTD_CCtx* zstd = nullptr;
  // Both calls accept a context that was never set up, so this also serves the stored backend and
  // a constructor that threw halfway.
  ~State() {
    lzma_end(&xz);
    ZSTD_freeCCtx(zstd);
  }

  void xz_code(std::string_view in, lzma_action action) {
    xz.next_in = reinterpret_cast<const uint8_t*>(in.data());
    xz.avail_in = in.size();
    while (true) {
      xz.next_out = reinterpret_cast<uint8_t*>(out.data());
      xz.avail_out = out.size();
      const lzma_ret r = lzma_code(&xz, action);
      const size_t made = out.size() - xz.avail_out;
      if (made) sink(std::string_view(out.data(), made));
      if (r == LZMA_STREAM_END) return;
      if (r != LZMA_OK) lzma_failure(r);
      // A full buffer may mean more output is waiting, so the loop goes on: 1500000 bytes come out
      // as 1048576, then 451424. Under LZMA_FINISH only LZMA_STREAM_END leaves the loop without an
      // error.
      if (action == LZMA_RUN && xz.avail_in == 0 && xz.avail_out != 0) return;
    }
  }

  void zstd_code(std::string_view piece, ZSTD_EndDirective end) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (true) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(zstd, &o, &in, end);
      if (ZSTD_isError(left)) zstd_failure(left, false);
      if (o.pos) sink(std::string_view(out.data(), o.pos));
      // While pieces come in, it is enough that the input is taken, and zstd may keep output back;
      // at the end left counts what is still to be flushed, and only 0 means the frame is
      // complete.
      if (end == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
    }
  }
};

RawEncoder::RawEncoder(int64_t backend, int64_t preset, uint64_t total, Sink sink)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.backend = backend;
  s.sink = std::move(sink);
  s.out.resize(kOutPiece);
  if (backend == c::B_STORED) return;
  if (backend == c::B_ZSTD) {
    s.zstd = ZSTD_createCCtx();
    if (!s.zstd) throw std::bad_alloc();
    size_t r = ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_compressionLevel, c::zstd_level(preset));
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_checksumFlag, 1);
    // zstd fails the frame if the bytes handed in do not add up to total, so total has to be
    // exact.
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(s.zstd, total);
    if (ZSTD_isError(r)) zstd_failure(r, false);
    return;
  }
  // Checked before the cast below, which would turn 4294967296 into preset 0.
  if (preset < 0 || preset > UINT32_MAX) throw LzmaError("Invalid or unsupported options");
  const lzma_ret r = xz_fitted_encoder(&s.xz, static_cast<uint32_t>(preset), total);
  if (r != LZMA_OK) lzma_failure(r);
}

RawEncoder::~RawEncoder() = default;

void RawEncoder::update(std::string_view piece) {
  State& s = *state_;
  // An empty piece gives liblzma nothing to do, and a second such call in a row returns
  // LZMA_BUF_ERROR, which xz_code would throw.
  if (piece.empty()) return;
  if (s.backend == c::B_STORED) {
    s.sink(piece);
  } else if (s.backend == c::B_ZSTD) {
    s.zstd_code(piece, ZSTD_e_continue);
  } else {
    s.xz_code(piece, LZMA_RUN);
  }
}

void RawEncoder::finish() {
  State& s = *state_;
  if (s.backend == c::B_STORED) return;
  if (s.backend == c::B_ZSTD) {
    s.zstd_code({}, ZSTD_e_end);
  } else {
    s.xz_code({}, LZMA_FINISH);
  }
}

struct RawDecoder::State {
  int64_t backend;
  uint64_t ceiling, produced = 0;
  bool ended = false;
  Sink sink;
  std::string out;
  lzma_stream xz = LZMA_STREAM_INIT;
  ZSTD_DStream* zstd = nullptr;
  ~State() {
    lzma_end(&xz);
    ZSTD_freeDStream(zstd);
  }

  // Decodes what xz holds as input: with LZMA_RUN until it is all taken, with
  // LZMA_FINISH until the stream ends or nothing more comes out.
  void xz_run(lzma_action action) {
    while (!ended) {
      xz.next_out = reinterpret_cast<uint8_t*>(out.data());
      xz.avail_out = out.size();
      const lzma_ret r = lzma_code(&xz, action);
      hand_on(out.size() - xz.avail_out);
      if (r == LZMA_STREAM_END) {
        ended = true;
      } else if (r == LZMA_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (r == LZMA_BUF_ERROR) {
        if (action == LZMA_FINISH) return;
      } else if (r != LZMA_OK && r != LZMA_GET_CHECK && r != LZMA_NO_CHECK) {
        throw c::ContainerError("corrupt backend stream (LZMAError)");
      }
      if (action == LZMA_RUN && xz.avail_in == 0 && xz.avail_out != 0) return;
    }
  }

  void hand_on(size_t made) {
    if (!made) return;
    // Counted before the sink is called, so it gets at most ceiling bytes: with a ceiling of
    // 1500000, a first full buffer passes and a second, making 2097152, throws.
    produced += made;
    if (produced > ceiling)
      throw c::ContainerError(backend == c::B_ZSTD ? "zstd output exceeds decode ceiling"
                                                   : "xz output exceeds decode ceiling");
    sink(std::string_view(out.data(), made));
  }
};

RawDecoder::RawDecoder(int64_t backend, uint64_t ceiling, Sink sink) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.backend = backend;
  s.ceiling = ceiling;
  s.sink = std::move(sink);
  s.out.resize(kOutPiece);
  if (backend == c::B_STORED) return;
  if (backend == c::B_ZSTD) {
    s.zstd = ZSTD_createDStream();
    if (!s.zstd) throw std::bad_alloc();
    return;
  }
  // The two flags make liblzma return LZMA_GET_CHECK or LZMA_NO_CHECK once it knows the stream's
  // integrity check; xz_run takes these as news, not errors, and decodes on.
  const lzma_ret r = lzma_auto_decoder(&s.xz, c::XZ_MEMLIMIT, LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw c::ContainerError("corrupt backend stream (LZMAError)");
}

RawDecoder::~RawDecoder() = default;

void RawDecoder::update(std::string_view piece) {
  State& s = *state_;
  if (s.ended || piece.empty()) return;  // bytes after the first stream are ignored
  if (s.backend == c::B_STORED) {
    s.produced += piece.size();
    if (s.produced > s.ceiling) throw c::ContainerError("xz output exceeds decode ceiling");
    s.sink(piece);
    return;
  }
  if (s.backend == c::B_ZSTD) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (!s.ended) {
      ZSTD_outBuffer o{s.out.data(), s.out.size(), 0};
      const size_t r = ZSTD_decompressStream(s.zstd, &o, &in);
      if (ZSTD_isError(r)) zstd_failure(r, true);
      s.hand_on(o.pos);
      if (r == 0) s.ended = true;  // the first frame is complete and flushed
      // A filled output buffer may leave more decoded bytes inside zstd, so used-up input alone is
      // no reason to stop.
      if (in.pos == in.size && o.pos < o.size) return;
    }
    return;
  }
  s.xz.next_in = reinterpret_cast<const uint8_t*>(piece.data());
  s.xz.avail_in = piece.size();
  s.xz_run(LZMA_RUN);
}

void RawDecoder::finish() {
  State& s = *state_;
  if (s.backend == c::B_STORED || s.ended) return;
  if (s.backend != c::B_ZSTD) {
    // liblzma may still hold decoded bytes for an input that ended exactly at the end
    // of its stream: drain it with LZMA_FINISH.
    s.xz.next_in = nullptr;
    s.xz.avail_in = 0;
    s.xz_run(LZMA_FINISH);
  }
  // An empty xz or zstd payload ends here too, as no stream was ever begun.
  if (!s.ended) throw c::ContainerError("corrupt backend stream (EOFError)");
}

uint64_t RawDecoder::produced() const { return state_->produced; }

}  // namespace qz7::pipeline
