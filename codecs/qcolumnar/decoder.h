// Full decode of a queryable columnar stream set: every block decompressed, the
// structured lines rebuilt from their cells and interleaved with the verbatim lines
// as "row_modes" says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/layout.h"

namespace qz7::qcolumnar {

class TableDecoder {
 public:
  // Parses meta and index and decompresses every block (on min(workers, blocks)
  // threads when that is two or more), then checks that the blocks of each row group
  // hold equally many cells ("qcolumnar: inconsistent cell counts within a row
  // group"). blocks is the "blocks" stream; a range past its end is cut short. Errors
  // of the parsers and of block_decompress pass through; with threads, the failure of
  // the lowest block index is reported. A grid of no columns decodes no block.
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

}  // namespace qz7::qcolumnar
