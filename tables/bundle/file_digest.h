// SHA-256 of a file, read in blocks (memory does not follow the file's size).
#pragma once

#include <cstdint>
#include <string>

#include "framework/support/sha256.h"

namespace qz7::bundle {

struct FileDigest {
  uint64_t size;
  Sha256Digest digest;
};

// Reads the file at path to its end. SysError for the system (EISDIR for a folder).
FileDigest file_sha256(const std::string& path);

}  // namespace qz7::bundle
