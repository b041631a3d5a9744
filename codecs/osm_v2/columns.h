// The 31 streams of the osm domain's columnar stream set, in their order on disk.
//
//   meta       one byte: 1 when the text ends with "\n", else 0
//   opcodes    one byte per block: 0 verbatim, 1 node, 2 way, 3 relation
//   tag_keys   vocabulary block of the tag keys;  roles: of the member roles
//   verbatim   per verbatim block: varint length, the block's text
//   n_*        one entry per node: id, timestamp, lat and lon as signed deltas against
//              the previous node; version and tag count as varints
//   w_*        one entry per way: id and timestamp deltas, version, nd count, tag count;
//              w_ndref one signed delta per reference, chained across all ways
//   r_*        one entry per relation: id and timestamp deltas, version, member count,
//              tag count; per member a type code, a signed ref delta chained across all
//              relations and member types, and a role id
//   *_tagkey   one key id per tag; *_tagval one varint length and the value per tag
// No stream records its own length: the opcodes and the count columns say how many
// entries each column holds.
#pragma once

#include <array>
#include <string_view>

#include "codecs/osm/element_columns.h"

namespace qz7::osm {

// The names of the element columns (element_columns.h), after the five leading
// streams.
inline constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "n_id", "n_ver", "n_ts", "n_lat", "n_lon", "n_tagcnt", "n_tagkey", "n_tagval",
    "w_id", "w_ver", "w_ts", "w_ndcnt", "w_ndref", "w_tagcnt", "w_tagkey", "w_tagval",
    "r_id", "r_ver", "r_ts", "r_memcnt", "r_memtype", "r_memref", "r_memrole", "r_tagcnt", "r_tagkey", "r_tagval"};

}  // namespace qz7::osm
