/*
 * Writes, recognises and reads back the digest trailer at the end of a container. append_integrity
 * hashes the original input, not the core, and split_integrity finds the trailer in memory; the
 * trailer_digest overloads run that same test on a file's last bytes.
 */
#include "integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qz7::container {

std::string integrity_trailer(const Sha256Digest& digest) {
  std::string out = digest_bytes(digest);
  out.append(INTEG_MAGIC);
  return out;
}

std::string append_integrity(std::string_view core, std::string_view original) {
  const Sha256Digest d = sha256(original);
  std::string out;
  out.reserve(core.size() + INTEG_LEN);
  out.append(core);
  out.append(integrity_trailer(d));
  return out;
}

SplitIntegrity split_integrity(std::string_view blob) {
  // The size test guards the unsigned subtractions: a 20-byte blob ending in INTEG_MAGIC is all
  // core.
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - INTEG_MAGIC.size()) == INTEG_MAGIC) {
    return {blob.substr(0, blob.size() - INTEG_LEN), blob.substr(blob.size() - INTEG_LEN, DIGEST_LEN)};
  }
  return {blob, std::nullopt};
}

std::optional<Sha256Digest> trailer_digest(int fd, uint64_t size) {
  if (size < INTEG_LEN) return std::nullopt;
  std::string tail(INTEG_LEN, '\0');
  const off_t at = static_cast<off_t>(size - INTEG_LEN);
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A failed read and an early end both give nullopt, so callers cannot tell them from a missing
    // trailer.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  const SplitIntegrity split = split_integrity(tail);
  if (!split.digest || split.digest->size() != DIGEST_LEN) return std::nullopt;
  Sha256Digest d{};
  std::copy(split.digest->begin(), split.digest->end(), d.begin());
  return d;
}

std::optional<Sha256Digest> trailer_digest(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG test then
  // passes over anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<Sha256Digest> d;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) d = trailer_digest(fd, static_cast<uint64_t>(st.st_size));
  ::close(fd);
  return d;
}

}  // namespace qz7::container
