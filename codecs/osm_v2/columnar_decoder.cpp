/*
 * Rebuilds the text from the columnar streams. It prepares a bounded output, a cursor for the
 * verbatim records and a set of column cursors, then leaves the walk over the opcodes to
 * replay_blocks.
 */
#include "columnar_decoder.h"

#include "framework/support/errors.h"

namespace qz7::osm {
namespace {

// The column cursors; a column is looked up when it is first read.
class Columns {
 public:
  explicit Columns(const ColumnarInput& in) : in_(in) {}

  StreamCursor& operator[](Column c) {
    // Opening a column late lets a document without relations decode although its r_ columns are
    // absent. Later calls return the same cursor, so reading resumes where it stopped.
    if (!opened_[c]) {
      if (!in_.columns[c]) throw MissingStream(std::string(kColumnNames[c]));
      cursors_[c] = StreamCursor(*in_.columns[c]);
      opened_[c] = true;
    }
    return cursors_[c];
  }

 private:
  const ColumnarInput& in_;
  std::array<StreamCursor, kColumnCount> cursors_;
  std::array<bool, kColumnCount> opened_{};
};

}  // namespace

std::string decode_columnar(const ColumnarInput& in, uint64_t max_output) {
  DecodeOutput out(max_output);
  Columns col(in);
  StreamCursor verbatim(in.verbatim);
  replay_blocks(in.opcodes, verbatim, col, in.tag_keys, in.roles, /*delta_coordinates=*/true, out);
  out.finish(in.trailing_nl);
  return out.take();
}

}  // namespace qz7::osm
