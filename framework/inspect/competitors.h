// The general-purpose compressors the bench command sets beside the structure-aware
// encoding, each run once over the whole input.
//
// Thread-safe: every call builds its own compressor. Errors: std::bad_alloc when the
// library runs out of memory, ValueError for a level the library refuses.
#pragma once

#include <string>
#include <string_view>

namespace qz7::inspect {

// One gzip member at level (1..9), byte-identical to the interpreter's
// gzip.compress(data, level, mtime=0): a ten-byte header without a name (the extra
// flags byte 2 at level 9, 4 at level 1), raw deflate with a 32 KiB window and
// memory level 8, then CRC-32 and the length modulo 2^32.
std::string gzip_compress(std::string_view data, int level);

// One bzip2 stream at block size level (1..9), byte-identical to the interpreter's
// bz2.compress(data, level).
std::string bzip2_compress(std::string_view data, int level);

}  // namespace qz7::inspect
