// SHA-256 through OpenSSL's EVP interface (SHA-NI where the processor has it).
//
// Thread-safe: every object owns its own context.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qz7 {

class InputFile;  // file_io.h

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental digest: update() any number of times, then digest() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything fed so far; the object must not be updated afterwards.
  Sha256Digest digest();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of data in one pass.
Sha256Digest sha256(std::string_view data);

// The digest of a file's whole content and the bytes read, in 1 MiB pieces (memory
// stays constant). SysError for the system's errors (EISDIR for a folder).
struct FileDigest {
  uint64_t size = 0;
  Sha256Digest digest{};
};
FileDigest sha256_of_file(const std::string& path);
// The same of an open file, from its read position to its end.
FileDigest sha256_of_file(InputFile& file);

// The digest as 32 raw bytes, or as 64 lower-case hex digits.
inline std::string digest_bytes(const Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
std::string digest_hex(const Sha256Digest& d);

}  // namespace qz7
