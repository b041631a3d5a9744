/*
 * Computes SHA-256 over memory or a file by feeding one incremental context piece by piece and
 * finalizing it once. Both whole-input functions work in steps of at most 1 MiB. An OpenSSL call
 * that reports failure ends in an exception, so no partial digest is returned.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "file_io.h"
#include "progress.h"

namespace qz7 {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

Sha256Digest Sha256::digest() {
  Sha256Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size())
    throw std::runtime_error("SHA-256 final failed");
  return d;
}

Sha256Digest sha256(std::string_view data) {
  // In pieces, so that the bytes hashed show where progress is shown.
  constexpr size_t kPiece = 1 << 20;
  Sha256 h;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    // substr shortens the last piece: 2.5 MiB goes in as 1, 1 and 0.5 MiB.
    const std::string_view piece = data.substr(at, kPiece);
    h.update(piece);
    progress::advance(piece.size());
  }
  return h.digest();
}

std::string digest_hex(const Sha256Digest& d) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    // High half first: 0xa5 gives "a", then "5".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

FileDigest sha256_of_file(const std::string& path) {
  InputFile f(path);
  return sha256_of_file(f);
}

FileDigest sha256_of_file(InputFile& f) {
  Sha256 h;
  FileDigest out;
  std::vector<char> buf(size_t{1} << 20);
  // A short read does not end the loop, only 0 does.
  for (size_t n; (n = f.read_some(buf.data(), buf.size())) > 0;) {
    h.update(std::string_view(buf.data(), n));
    out.size += n;
  }
  out.digest = h.digest();
  return out;
}

}  // namespace qz7
