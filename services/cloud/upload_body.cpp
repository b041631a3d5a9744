/*
 * Takes an upload piece by piece, hashing its data and writing it to a file. feed() sends plain
 * bytes straight to data(), while framed ones pass through the chunk decoder, which calls data()
 * back with what it decodes. data() updates the digests and gathers small pieces for write_out().
 * finish() must come last, since it writes the remainder and closes the file before it sets the
 * digest strings.
 */
#include "services/cloud/upload_body.h"

#include <cerrno>

#include "framework/support/errors.h"

namespace qz7::cloud {

namespace {
constexpr size_t WRITE_PIECE = size_t{1} << 20;
}  // namespace

UploadBody::UploadBody(const std::string& path, uint64_t cap, bool aws_chunked, bool signatures_required,
                       bool with_sha1, AwsChunkCheck check)
    : out_(path), cap_(cap) {
  // The callback holds this, so the object must stay at its address while the decoder lives.
  if (aws_chunked)
    chunked_ = std::make_unique<AwsChunkedStream>(cap, signatures_required, [this](std::string_view d) { data(d); },
                                                  std::move(check));
  if (with_sha1) {
    sha1_ = EVP_MD_CTX_new();
    if (!sha1_ || EVP_DigestInit_ex(sha1_, EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
  }
}

UploadBody::~UploadBody() {
  if (sha1_) EVP_MD_CTX_free(sha1_);
}

void UploadBody::data(std::string_view bytes) {
  sha256_.update(bytes);
  md5_.update(bytes);
  if (sha1_) EVP_DigestUpdate(sha1_, bytes.data(), bytes.size());
  size_ += bytes.size();
  // A large piece skips the copy only when nothing is pending, as older bytes must reach the file
  // first. With 300 KiB pending, a 900 KiB piece is appended and all 1200 KiB go out together.
  if (pending_.empty() && bytes.size() >= WRITE_PIECE) {
    write_out(bytes);
    return;
  }
  pending_.append(bytes);
  if (pending_.size() >= WRITE_PIECE) {
    write_out(pending_);
    pending_.clear();
  }
}

void UploadBody::write_out(std::string_view bytes) {
  while (true) {
    try {
      out_.write(bytes);
      written_ += bytes.size();
      return;
    } catch (const SysError& e) {
      if ((e.err != ENOSPC && e.err != EDQUOT) || !make_room_ || !make_room_()) throw;
    }
    // The failed write may have left part of bytes in the file, and the retry writes them all
    // again.
    out_.truncate(written_);
  }
}

bool UploadBody::feed(std::string_view raw) {
  if (fault_ != Fault::none) return false;
  if (chunked_) {
    if (chunked_->feed(raw)) return true;
    switch (chunked_->fault()) {
      case AwsChunkedFault::too_large: fault_ = Fault::too_large; break;
      case AwsChunkedFault::incomplete: fault_ = Fault::incomplete; break;
      case AwsChunkedFault::bad_signature: fault_ = Fault::bad_signature; break;
      default: fault_ = Fault::malformed; break;
    }
    return false;
  }
  // size_ never passes cap_ on this path, so the subtraction cannot wrap. With a cap of 100 and 90
  // taken, 10 more bytes pass and 11 are refused whole.
  if (raw.size() > cap_ - size_) {
    fault_ = Fault::too_large;
    return false;
  }
  data(raw);
  return true;
}

bool UploadBody::finish() {
  if (fault_ != Fault::none) return false;
  if (chunked_ && !chunked_->finish()) {
    fault_ = chunked_->fault() == AwsChunkedFault::incomplete ? Fault::incomplete : Fault::malformed;
    return false;
  }
  if (!pending_.empty()) write_out(pending_);
  pending_.clear();
  pending_.shrink_to_fit();
  out_.close();
  sha256_hex_ = digest_hex(sha256_.digest());
  md5_hex_ = md5_.hex();
  if (sha1_) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha1_, d, &n);
    sha1_raw_.assign(reinterpret_cast<const char*>(d), n);
  }
  return true;
}

}  // namespace qz7::cloud
