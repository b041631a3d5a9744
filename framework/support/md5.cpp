/*
 * Feeds bytes through an OpenSSL digest context and spells the 16-byte result in hexadecimal; the
 * free functions each run one short-lived Md5 over memory or a file.
 */
#include "md5.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "file_io.h"

namespace qz7 {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("MD5 is not available");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1)
    throw std::runtime_error("MD5 update failed");
}

std::string Md5::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, d, &n) != 1 || n != 16) throw std::runtime_error("MD5 final failed");
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  Md5 h;
  h.update(data);
  return h.hex();
}

std::string md5_hex_of_file(const InputFile& file) {
  Md5 h;
  std::string chunk;
  for (uint64_t off = 0;;) {
    const bool full = file.read_at(off, size_t{1} << 20, chunk);
    h.update(chunk);
    // Advances by the bytes that arrived, so the pieces are hashed in file order without a gap.
    off += chunk.size();
    if (!full || chunk.empty()) break;
  }
  return h.hex();
}

}  // namespace qz7
