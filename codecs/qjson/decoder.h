// Full decode of a queryable NDJSON stream set: every block decompressed, each
// structured line rebuilt as segment 0, cell 0, segment 1, ..., the last segment,
// and interleaved with the verbatim lines as "row_modes" says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/decoder.h"
#include "codecs/qjson/layout.h"

namespace qz7::qjson {

class Decoder {
 public:
  // The steps run in this order, each parsing what the one before looked up, so that
  // a damaged stream fails before a later stream is needed.
  explicit Decoder(std::string_view meta);  // parses meta
  void read_template(std::string_view templ);
  // Parses index (a grid of no columns is empty whatever nrg says).
  void read_index(std::string_view index);
  // Parses the "tails" stream (absent: empty): the last segments of the structured
  // lines whose row mode is 2 or more.
  void read_tails(std::string_view tails);

  // Decompresses every block (on min(workers, blocks) threads when that is two or
  // more, each into at most max_block_out bytes); blocks is the "blocks" stream, a
  // range past its end cut short. Then, group by group in order, as a serial decode
  // would meet them: the first failing block's error; "qjson: inconsistent cell counts
  // within a row group" when the blocks of a group hold different numbers of cells;
  // IndexError when the template has fewer than ncols + 1 segments. A grid of no
  // columns decodes no block and has no structured line. Every cell is at least one
  // byte, so the payloads of a valid set hold at most twice its output: payloads
  // beyond 2 * max_output stop the decode ("qjson: decoded output exceeds the
  // container ceiling") before more blocks are decoded. The bytes of each block
  // decompressed advance the calling thread's progress part.
  void decode_blocks(std::string_view blocks, int64_t workers, uint64_t max_block_out, uint64_t max_output);

  // Takes the verbatim lines and row modes and returns the size of the output: the
  // lines row_modes calls for, joined by "\n", plus "\n" when the input had a final
  // one. Row mode 1 calls for a structured line with the template's last segment,
  // 2 + k for one with item k of "tails" (a verbatim line when there is no such item),
  // any other mode for a verbatim line. Throws IndexError when a row mode calls for a structured or verbatim line
  // beyond the last, and ValueError("qjson: decoded output exceeds the container
  // ceiling") when the size passes max_output. Nothing is allocated before the check.
  uint64_t plan(std::string_view verbatim, std::string_view row_modes, uint64_t max_output);

  // Writes plan()'s output into out, which holds plan() bytes.
  void write(char* out) const;

  // In place of decode_blocks, plan and write: the output a row group at a time, each
  // group's blocks read through read and decompressed when its first line is met, handed
  // to emit in pieces of about piece bytes; the bytes of each block read advance the
  // calling thread's progress part. Holds one group's payloads and one piece.
  // The errors of decode_blocks and plan, each when its group or line is met.
  void decode_pieces(const qcolumnar::BlockReader& read, std::string_view verbatim, std::string_view row_modes,
                     uint64_t max_block_out, const qcolumnar::PieceSink& emit, size_t piece = size_t{4} << 20);

 private:
  Meta meta_;
  std::vector<std::string_view> segments_;
  std::vector<std::string_view> tails_;
  std::vector<IndexEntry> entries_;
  size_t ncols_ = 0;
  uint64_t segment_bytes_ = 0;          // the segments of one structured line
  std::vector<std::string> payloads_;   // block index order
  std::vector<uint64_t> group_rows_;    // lines of each group
  uint64_t structured_ = 0;             // lines of all groups
  std::string_view verbatim_, row_modes_;

  // The last segment a structured row mode calls for, or nullptr for a verbatim one.
  const std::string_view* last_segment(unsigned char mode) const;
};

}  // namespace qz7::qjson
