/*
 * Hashes a table name and its range bounds into short stamps, and checks names against the pattern
 * that carries them. Both stamp functions join their parts with colons and feed one SHA-1 helper.
 * The two checks are plain string tests that touch no files.
 */
#include "tiering/archiver/archive_names.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qz7::archiver {

namespace {

// The first 12 lower-case hexadecimal digits of the SHA-1 of key.
std::string stamp_of(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The loop below reads six digest bytes, so a shorter result is refused along with a failed
  // call.
  if (EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha1(), nullptr) != 1 || n < 6)
    throw std::runtime_error("SHA-1 is not available");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string range_stamp(std::string_view table, std::string_view low, std::string_view high) {
  std::string key;
  key.reserve(table.size() + low.size() + high.size() + 2);
  return stamp_of(key.append(table).append(":").append(low).append(":").append(high));
}

std::string content_stamp(std::string_view table, std::string_view low, std::string_view high,
                          std::string_view sha256_hex) {
  std::string key;
  key.reserve(table.size() + low.size() + high.size() + sha256_hex.size() + 3);
  return stamp_of(key.append(table).append(":").append(low).append(":").append(high).append(":").append(sha256_hex));
}

bool is_archive_name(std::string_view name, std::string_view table) {
  constexpr std::string_view kSep = "__", kSuffix = ".qz7";
  constexpr size_t kStampDigits = 12;
  // Settling the exact length first keeps the slices below in range; for the table "ab" it is 2 +
  // 2 + 12 + 4 = 20.
  if (name.size() != table.size() + kSep.size() + kStampDigits + kSuffix.size()) return false;
  if (name.substr(0, table.size()) != table || name.substr(table.size(), kSep.size()) != kSep) return false;
  const std::string_view stamp = name.substr(table.size() + kSep.size(), kStampDigits);
  for (char c : stamp)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool table_name_allowed(std::string_view table) {
  if (table == "." || table == "..") return false;
  // The length 3 is given because a view made from the bare literal would end before the NUL.
  return table.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace qz7::archiver
