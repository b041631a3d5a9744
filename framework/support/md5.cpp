#include "md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qz7 {

std::string md5_hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr) != 1 || n != 16)
    throw std::runtime_error("MD5 is not available");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

}  // namespace qz7
