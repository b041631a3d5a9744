/*
 * Both functions run the same loop: they hand the library up to 1 GiB of input once the last piece
 * is used up, offer it an empty 64 KiB buffer, append what it wrote, and stop at its end-of-stream
 * code. A local owner struct frees the library's state on return and on throw alike. The gzip side
 * frames raw deflate itself, while libbz2 writes its whole format.
 */
#include "competitors.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "framework/support/errors.h"

namespace qz7::inspect {

namespace {

// The libraries take at most UINT_MAX bytes per call.
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr size_t kOutPiece = size_t{1} << 16;

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Keep this object where it was built: zlib's state points back to s, and calls through a copy are
// refused.
struct Deflate {
  z_stream s{};
  explicit Deflate(int level) {
    // Negative window bits select raw deflate without zlib's own header and trailer, which is why
    // gzip_compress appends both.
    const int rc = deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw ValueError("Bad compression level");
  }
  ~Deflate() { deflateEnd(&s); }
};

struct Bzip2 {
  bz_stream s{};
  explicit Bzip2(int level) {
    const int rc = BZ2_bzCompressInit(&s, level, 0, 0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) throw ValueError("compresslevel must be between 1 and 9");
  }
  ~Bzip2() { BZ2_bzCompressEnd(&s); }
};

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
  Deflate z(level);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8);
  out.push_back(level == 9 ? '\x02' : level == 1 ? '\x04' : '\x00');
  out.push_back('\xff');
  unsigned char piece[kOutPiece];
  size_t fed = 0;
  uint32_t crc = crc32(0, nullptr, 0);
  int rc;
  do {
    if (z.s.avail_in == 0 && fed < data.size()) {
      const size_t n = std::min(kMaxPiece, data.size() - fed);
      z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.s.avail_in = static_cast<uInt>(n);
      crc = crc32(crc, z.s.next_in, static_cast<uInt>(n));
      fed += n;
    }
    z.s.next_out = piece;
    z.s.avail_out = sizeof piece;
    // Once the last piece is handed over, the flush stays Z_FINISH through all remaining calls, as
    // zlib requires. Empty input finishes from the first call.
    rc = deflate(&z.s, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw ValueError("Error while compressing data");
    out.append(reinterpret_cast<const char*>(piece), sizeof piece - z.s.avail_out);
  } while (rc != Z_STREAM_END);
  put_le32(out, crc);
  put_le32(out, static_cast<uint32_t>(data.size() & 0xFFFFFFFFu));
  return out;
}

std::string bzip2_compress(std::string_view data, int level) {
  Bzip2 b(level);
  std::string out;
  char piece[kOutPiece];
  size_t fed = 0;
  int rc;
  do {
    if (b.s.avail_in == 0 && fed < data.size()) {
      const size_t n = std::min(kMaxPiece, data.size() - fed);
      b.s.next_in = const_cast<char*>(data.data() + fed);
      b.s.avail_in = static_cast<unsigned>(n);
      fed += n;
    }
    b.s.next_out = piece;
    b.s.avail_out = sizeof piece;
    // BZ_FINISH waits until the input is drained, so BZ_RUN is only asked for with input present;
    // libbz2 reports a run call without progress as an error.
    rc = BZ2_bzCompress(&b.s, fed == data.size() && b.s.avail_in == 0 ? BZ_FINISH : BZ_RUN);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) throw ValueError("Error while compressing data");
    out.append(piece, sizeof piece - b.s.avail_out);
  } while (rc != BZ_STREAM_END);
  return out;
}

}  // namespace qz7::inspect
