/*
 * Rebuilds the text by replaying opcodes over four stream cursors; delta_coordinates is false
 * because write_row_major stores coordinates as absolute values.
 */
#include "row_decoder.h"

namespace qz7::osm {
namespace {

// Every column of a kind reads from that kind's stream.
class KindCursors {
 public:
  explicit KindCursors(const RowMajorInput& in) : nodes_(in.nodes), ways_(in.ways), relations_(in.relations) {}
  // Returns a reference so that all columns of a kind advance one shared position, as their fields
  // lie interleaved in one stream.
  StreamCursor& operator[](Column c) {
    const Column kind = kind_of(c);
    return kind == N_ID ? nodes_ : kind == W_ID ? ways_ : relations_;
  }

 private:
  StreamCursor nodes_, ways_, relations_;
};

}  // namespace

std::string decode_row_major(const RowMajorInput& in, uint64_t max_output) {
  DecodeOutput out(max_output);
  KindCursors cursors(in);
  StreamCursor verbatim(in.verbatim);
  replay_blocks(in.opcodes, verbatim, cursors, in.tag_keys, in.roles, /*delta_coordinates=*/false, out);
  out.finish(in.trailing_nl);
  return out.take();
}

}  // namespace qz7::osm
