// The body of an upload written to a file as it arrives: the bytes of the request
// body, their aws-chunked framing decoded when it has one, go straight to disk with
// their digests taken on the way, so that what an upload holds in memory does not
// grow with its size.
//
// Plain C++, no Python: every function may run with the interpreter's lock released.
// One object serves one upload on one thread.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"
#include "framework/support/md5.h"
#include "framework/support/sha256.h"
#include "services/cloud/aws_chunked.h"

namespace qz7::cloud {

class UploadBody {
 public:
  // Writes the data to a new file at path: the body as it comes, or with aws_chunked
  // its framing decoded (signed chunks required with signatures_required, each chunk
  // seen by check as it ends); at most cap bytes of data. with_sha1: the SHA-1 of the
  // data is taken too.
  UploadBody(const std::string& path, uint64_t cap, bool aws_chunked, bool signatures_required, bool with_sha1,
             AwsChunkCheck check = {});
  ~UploadBody();
  UploadBody(const UploadBody&) = delete;
  UploadBody& operator=(const UploadBody&) = delete;

  enum class Fault { none, malformed, incomplete, too_large, bad_signature };

  // Asked when a write finds no room on the file system (ENOSPC, EDQUOT): when it
  // answers true (room was made), the write is made again.
  void on_no_room(std::function<bool()> make_room) { make_room_ = std::move(make_room); }

  // The next bytes of the request body; false once it is refused (fault()). Throws
  // SysError when the file cannot be written.
  bool feed(std::string_view raw);
  // The end of the request body: false when it is refused; the file is complete and
  // closed, and the digests are taken, when it returns true.
  bool finish();
  Fault fault() const { return fault_; }

  uint64_t size() const { return size_; }
  // Lower-case hex of the data's SHA-256 and MD5; base64-ready raw SHA-1 (empty
  // unless asked for). Valid after finish().
  const std::string& sha256_hex() const { return sha256_hex_; }
  const std::string& md5_hex() const { return md5_hex_; }
  const std::string& sha1_raw() const { return sha1_raw_; }
  // The aws-chunked trailers (none without that framing).
  const AwsChunkedStream* framing() const { return chunked_.get(); }

 private:
  void data(std::string_view bytes);
  // Writes bytes after the written_ bytes in the file, again after room was made.
  void write_out(std::string_view bytes);

  OutputFile out_;
  std::function<bool()> make_room_;
  uint64_t written_ = 0;
  const uint64_t cap_;
  std::unique_ptr<AwsChunkedStream> chunked_;
  Sha256 sha256_;
  Md5 md5_;
  EVP_MD_CTX* sha1_ = nullptr;
  std::string pending_;  // data not yet written (written in pieces of 1 MiB)
  uint64_t size_ = 0;
  Fault fault_ = Fault::none;
  std::string sha256_hex_, md5_hex_, sha1_raw_;
};

}  // namespace qz7::cloud
