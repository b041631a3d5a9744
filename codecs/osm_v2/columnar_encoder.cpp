/*
 * Gives every element column its own string, has write_blocks fill them with delta-coded
 * coordinates, and moves the results into a stream set with the five leading streams first.
 */
#include "columnar_encoder.h"

#include <array>
#include <string>

#include "columns.h"

namespace qz7::osm {

StreamSet write_columnar(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl) {
  std::array<std::string, kColumnCount> col;
  std::string opcodes, verbatim;
  ColumnStreams streams;
  for (int c = 0; c < kColumnCount; ++c) streams[c] = &col[c];
  write_blocks(scan, vocab, /*delta_coordinates=*/true, streams, opcodes, verbatim);
  StreamSet out;
  out.put("meta", std::string(1, trailing_nl ? '\1' : '\0'));
  out.put("opcodes", std::move(opcodes));
  out.put("tag_keys", vocab.tag_keys_block);
  out.put("roles", vocab.roles_block);
  out.put("verbatim", std::move(verbatim));
  // c selects both the string and its name, so kColumnNames must follow the order of the column
  // indices.
  for (int c = 0; c < kColumnCount; ++c) out.put(kColumnNames[c], std::move(col[c]));
  return out;
}

}  // namespace qz7::osm
