// The integrity trailer: the SHA-256 of the input the container stands for, then
// INTEG_MAGIC, as the last 36 bytes of a file.
//
// A file carries one exactly when it is at least 36 bytes long and ends with
// INTEG_MAGIC; nothing in the core records it. The digest is of the input, never of
// the container. It is a corruption check, not a proof of origin: anyone who can
// change the file can recompute it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/container/format.h"
#include "framework/support/sha256.h"

namespace qz7::container {

// The 36 trailer bytes for a digest.
std::string integrity_trailer(const Sha256Digest& digest);

// core + SHA-256(original) + INTEG_MAGIC.
std::string append_integrity(std::string_view core, std::string_view original);

struct SplitIntegrity {
  std::string_view core;                 // a view into the caller's blob
  std::optional<std::string_view> digest;  // the 32 digest bytes, when a trailer is present
};

// Splits the trailer off blob, looking at nothing but its length and last four bytes.
// Never fails.
SplitIntegrity split_integrity(std::string_view blob);

// The digest of the input that the trailer of the file open at fd, size bytes long,
// names (read at its end, the descriptor's position left alone); nullopt when the file
// carries none or its end cannot be read.
std::optional<Sha256Digest> trailer_digest(int fd, uint64_t size);

// The same of the file at path; nullopt also when it cannot be opened.
std::optional<Sha256Digest> trailer_digest(const std::string& path);

}  // namespace qz7::container
