// Full decode of a queryable columnar stream set: every block decompressed, the
// structured lines rebuilt from their cells and interleaved with the verbatim lines
// as "row_modes" says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/support/file_io.h"

namespace qz7::qcolumnar {

class TableDecoder {
 public:
  // Parses meta and index and decompresses every block (on min(workers, blocks)
  // threads when that is two or more), then checks that the blocks of each row group
  // hold equally many cells ("qcolumnar: inconsistent cell counts within a row
  // group"). blocks is the "blocks" stream; a range past its end is cut short. Errors
  // of the parsers and of block_decompress pass through; with threads, the failure of
  // the lowest block index is reported. A grid of no columns decodes no block. The
  // bytes of each block decompressed advance the calling thread's progress part.
  TableDecoder(std::string_view meta, std::string_view index, std::string_view blocks, int64_t workers,
               uint64_t max_block_out);

  // Takes the verbatim lines and row modes (looked up after the block stage) and
  // returns the size of the output. Throws IndexError when a row mode calls for a
  // structured or verbatim line beyond the last one (lines no row mode calls for are
  // left out), ValueError("qcolumnar: decoded output exceeds N bytes") when the output
  // would be larger than max_output; nothing is allocated for it before.
  size_t plan(std::string_view verbatim, std::string_view row_modes, uint64_t max_output = MAX_DECODE_OUT);

  // Writes the plan()'s output into out, which holds plan() bytes.
  void write(char* out) const;

 private:
  Meta meta_;
  std::vector<std::string> payloads_;  // block index order
  std::vector<uint64_t> group_rows_;   // rows of each group
  std::string_view verbatim_, row_modes_;
  uint64_t taken_structured_ = 0, taken_verbatim_ = 0;
};

// TableDecoder in one call: the whole output.
std::string decode_table(std::string_view meta, std::string_view index, std::string_view blocks,
                         std::string_view verbatim, std::string_view row_modes, int64_t workers,
                         uint64_t max_block_out, uint64_t max_output = MAX_DECODE_OUT);

// Reads length bytes of a "blocks" stream at offset (fewer only where it ends).
using BlockReader = std::function<std::string(uint64_t offset, uint64_t length)>;
// A BlockReader of a "blocks" stream of length bytes that lies at base in file (which
// must outlive it); a range cut short by the file's end is a ValueError.
BlockReader blocks_in_file(const InputFile& file, uint64_t base, uint64_t length);

// Takes one piece of a decoded output, in order.
using PieceSink = std::function<void(std::string_view piece)>;

// The output of decode_table a row group at a time: a group's blocks are read through
// read and decompressed when its first row is met, and the output goes to emit in
// pieces of about piece bytes (the last one shorter); the bytes of each block read
// advance the calling thread's progress part. Holds one group's payloads and
// one piece besides meta, index, verbatim and row_modes. The same errors as
// TableDecoder, each when its group or line is met.
void decode_table_pieces(std::string_view meta, std::string_view index, const BlockReader& read,
                         std::string_view verbatim, std::string_view row_modes, uint64_t max_block_out,
                         const PieceSink& emit, size_t piece = size_t{4} << 20);

}  // namespace qz7::qcolumnar
