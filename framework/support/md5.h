// MD5 through OpenSSL's EVP interface, for the ETags of object services (the digest
// S3 clients compare; not a security digest).
//
// Thread-safe: every call owns its own context.
#pragma once

#include <string>
#include <string_view>

namespace qz7 {

// The MD5 digest of data as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view data);

}  // namespace qz7
