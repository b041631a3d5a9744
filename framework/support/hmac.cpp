#include "hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace qz7 {

HmacSha256 hmac_sha256(std::string_view key, std::string_view msg) {
  HmacSha256 out{};
  unsigned int n = 0;
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* m = msg.empty() ? &empty : reinterpret_cast<const unsigned char*>(msg.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, msg.size(), out.data(), &n) || n != out.size())
    throw std::runtime_error("HMAC-SHA256 is not available");
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still one pass over the text, so a wrong length costs what a wrong byte does.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qz7
