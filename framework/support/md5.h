// MD5 through OpenSSL's EVP interface, for the ETags of object services (the digest
// S3 clients compare; not a security digest).
//
// Thread-safe: every call and every object owns its own context.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qz7 {

class InputFile;  // file_io.h

// An incremental digest: update() any number of times, then hex() once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view data);
  // The digest of everything fed so far as 32 lower-case hexadecimal digits; the
  // object must not be updated afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The MD5 digest of data as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view data);

// The same of a file's whole content, read in 1 MiB pieces at their offsets (the
// read position stays where it was). SysError for the system's errors.
std::string md5_hex_of_file(const InputFile& file);

}  // namespace qz7
