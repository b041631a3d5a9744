// The row-major stream set of CodecOSM, written from a scanned document.
//
// Eight streams, in this order:
//   meta       one byte: 1 when the text ends with "\n", else 0
//   opcodes    one byte per block: 0 verbatim, 1 node, 2 way, 3 relation
//   tag_keys   vocabulary block of the tag keys
//   roles      vocabulary block of the member roles
//   nodes      per node: id delta, version, timestamp delta, lat, lon, tag list
//   ways       per way: id delta, version, timestamp delta, nd count, ref deltas, tag list
//   relations  per relation: id delta, version, timestamp delta, member count,
//              per member (type code, ref delta, role id), tag list
//   verbatim   per verbatim block: varint length, the block's text
// A tag list is varint count, then per tag: key id, varint value length, value bytes.
// Deltas are signed varints against the previous record of the same kind (ids,
// timestamps) or the previous reference written in that stream (way refs, member
// refs across all types); lat and lon are absolute signed varints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <array>

#include "codecs/osm/element_columns.h"
#include "codecs/osm/element_scan.h"
#include "framework/support/stream_set.h"

namespace qz7::osm {

// Vocabulary positions of the scan's local key and role ids, and the two vocabulary
// blocks as the writers store them.
struct VocabularyIds {
  std::vector<uint32_t> key_ids;   // local key id -> position in tag_keys
  std::vector<uint32_t> role_ids;  // local role id -> position in roles
  std::string tag_keys_block;
  std::string roles_block;
};

// Block counts by kind ("verbatim", "nodes", "ways", "relations"), keyed in order of
// first occurrence; a kind without blocks has no key.
Stats block_counts(const ElementScan& scan);

StreamSet write_row_major(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl);

// The stream each element column is written into: one of its own, or its kind's.
using ColumnStreams = std::array<std::string*, kColumnCount>;

// The walk both layouts share. Per block, in input order: its opcode into opcodes; a
// verbatim block's varint length and text into verbatim; an element's columns, in
// column order, into out. ids and timestamps are signed deltas against the previous
// element of the kind, way refs and member refs against the previous ref of the kind
// (across all elements and member types); lat and lon are deltas against the
// previous node when delta_coordinates, else absolute signed varints.
void write_blocks(const ElementScan& scan, const VocabularyIds& vocab, bool delta_coordinates,
                  const ColumnStreams& out, std::string& opcodes, std::string& verbatim);

}  // namespace qz7::osm
