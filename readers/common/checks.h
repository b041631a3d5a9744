// Which parts of a queryable container on disk carry no check of their own: the
// streams and column blocks whose damage a reader could not tell, because they were
// written before every part carried a checksum (or stored unchanged).
//
// Plain C++, reading only headers: the directory, the meta and index streams and
// the first bytes of each stream and block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/support/file_io.h"
#include "readers/common/footer.h"

namespace qz7::readers {

struct UncheckedParts {
  uint64_t blocks = 0;            // column blocks the index lists
  uint64_t unchecked_blocks = 0;  // of them, those without a check
  // Streams other than "blocks" that are stored or whose payload carries no check,
  // in directory order, each name once.
  std::vector<std::string> streams;

  bool any() const { return unchecked_blocks > 0 || !streams.empty(); }
};

// The unchecked parts of the container of kind in file (path names it in errors),
// its meta and index decoded under ceiling. A block is checked when its own payload
// carries a check (a stored "blocks" stream) or when the "blocks" payload does
// (a compressed one); without a "blocks" stream no block is. Errors: those of the
// directory walk and the stream reads (container/directory_file.h), MissingStream for a missing
// "meta" or "index" stream, the footer parsers' errors.
UncheckedParts unchecked_parts(const InputFile& file, Kind kind, uint64_t ceiling, const std::string& path);

}  // namespace qz7::readers
