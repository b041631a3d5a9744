#include "row_encoder.h"

#include "framework/support/varint.h"

namespace qz7::osm {

Stats block_counts(const ElementScan& scan) {
  Stats counts;
  static constexpr const char* kKind[4] = {"verbatim", "nodes", "ways", "relations"};
  for (const Block& b : scan.blocks) ++counts[kKind[b.op]];
  return counts;
}

namespace {

void put_tags(std::string& out, const ElementScan& scan, const ElementRow& e, const VocabularyIds& vocab) {
  put_varint(out, e.tag_count);
  for (uint64_t k = 0; k < e.tag_count; ++k) {
    const TagEntry& t = scan.tags[e.first_tag + k];
    put_varint(out, static_cast<uint64_t>(vocab.key_ids[t.key]));
    put_varint(out, static_cast<uint64_t>(t.value.size()));
    out.append(t.value);
  }
}

}  // namespace

StreamSet write_row_major(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl) {
  std::string opcodes, nodes, ways, rels, verbatim;
  opcodes.reserve(scan.blocks.size());
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0;
  int64_t last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  for (const Block& b : scan.blocks) {
    opcodes.push_back(static_cast<char>(b.op));
    if (b.op == OP_VERBATIM) {
      const std::string_view text = scan.verbatim[b.index];
      put_varint(verbatim, static_cast<uint64_t>(text.size()));
      verbatim.append(text);
      continue;
    }
    const ElementRow& e = scan.elements[b.index];
    if (b.op == OP_NODE) {
      put_signed_varint(nodes, e.id - last_node_id);
      last_node_id = e.id;
      put_varint(nodes, e.version);
      put_signed_varint(nodes, e.ts - last_node_ts);
      last_node_ts = e.ts;
      put_signed_varint(nodes, e.lat);
      put_signed_varint(nodes, e.lon);
      put_tags(nodes, scan, e, vocab);
    } else if (b.op == OP_WAY) {
      put_signed_varint(ways, e.id - last_way_id);
      last_way_id = e.id;
      put_varint(ways, e.version);
      put_signed_varint(ways, e.ts - last_way_ts);
      last_way_ts = e.ts;
      put_varint(ways, e.ref_count);
      for (uint64_t k = 0; k < e.ref_count; ++k) {
        const int64_t ref = scan.nds[e.first_ref + k];
        put_signed_varint(ways, ref - last_nd);
        last_nd = ref;
      }
      put_tags(ways, scan, e, vocab);
    } else {
      put_signed_varint(rels, e.id - last_rel_id);
      last_rel_id = e.id;
      put_varint(rels, e.version);
      put_signed_varint(rels, e.ts - last_rel_ts);
      last_rel_ts = e.ts;
      put_varint(rels, e.ref_count);
      for (uint64_t k = 0; k < e.ref_count; ++k) {
        const MemberEntry& m = scan.members[e.first_ref + k];
        put_varint(rels, static_cast<uint64_t>(m.type));
        put_signed_varint(rels, m.ref - last_mref);
        last_mref = m.ref;
        put_varint(rels, static_cast<uint64_t>(vocab.role_ids[m.role]));
      }
      put_tags(rels, scan, e, vocab);
    }
  }
  StreamSet out;
  out.put("meta", std::string(1, trailing_nl ? '\1' : '\0'));
  out.put("opcodes", std::move(opcodes));
  out.put("tag_keys", vocab.tag_keys_block);
  out.put("roles", vocab.roles_block);
  out.put("nodes", std::move(nodes));
  out.put("ways", std::move(ways));
  out.put("relations", std::move(rels));
  out.put("verbatim", std::move(verbatim));
  return out;
}

}  // namespace qz7::osm
