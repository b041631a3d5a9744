// HMAC-SHA256 and constant-time equality through OpenSSL, for request signatures.
//
// Thread-safe: no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qz7 {

using HmacSha256 = std::array<uint8_t, 32>;

// HMAC-SHA256 of msg under key (both taken as raw bytes).
HmacSha256 hmac_sha256(std::string_view key, std::string_view msg);

// a == b in a time that depends on their lengths only, never on where they differ
// (CRYPTO_memcmp). Texts of different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qz7
