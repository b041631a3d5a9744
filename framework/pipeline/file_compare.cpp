/*
 * Checks pieces against a file by reading as many bytes as each piece holds, so memory follows the
 * largest piece; after the first difference nothing more is read or digested.
 */
#include "framework/pipeline/file_compare.h"

#include <cstring>

namespace qz7::pipeline {

void FileCompare::take(std::string_view piece) {
  if (!same_) return;
  want_.resize(piece.size());
  size_t got = 0;
  while (got < piece.size()) {
    const size_t n = file_.read_some(want_.data() + got, piece.size() - got);
    if (n == 0) break;
    got += n;
  }
  if (digesting_) digest_.update(std::string_view(want_.data(), got));
  read_ += got;
  if (got != piece.size() || std::memcmp(want_.data(), piece.data(), got) != 0) same_ = false;
}

// Reads one byte further, so call it only after the last take.
bool FileCompare::same_to_the_end() {
  char extra;
  return same_ && file_.read_some(&extra, 1) == 0;
}

}  // namespace qz7::pipeline
