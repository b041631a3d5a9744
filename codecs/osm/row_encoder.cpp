/*
 * Writes scanned blocks as varint streams. write_blocks walks the blocks once in input order and
 * appends each field to whatever string its column points to, so the layout is the caller's
 * choice; write_row_major points all columns of a kind at one string, which interleaves the fields
 * into whole records. There the order of the put calls is the record format, and the decoder has
 * to read in the same order.
 */
#include "row_encoder.h"

#include "framework/support/varint.h"

namespace qz7::osm {

Stats block_counts(const ElementScan& scan) {
  Stats counts;
  // Indexed by b.op, so the order of the names must follow the opcode values.
  static constexpr const char* kKind[4] = {"verbatim", "nodes", "ways", "relations"};
  for (const Block& b : scan.blocks) ++counts[kKind[b.op]];
  return counts;
}

namespace {

// value - last as a signed varint into out; last becomes value.
void put_delta(std::string& out, int64_t value, int64_t& last) {
  // Starting from a last of 0, the ids 100, 103, 101 are stored as 100, 3, -2.
  put_signed_varint(out, value - last);
  last = value;
}

void put_tags(const ColumnStreams& out, const ElementScan& scan, const ElementRow& e, const VocabularyIds& vocab,
              Column count, Column key, Column value) {
  put_varint(*out[count], e.tag_count);
  for (uint64_t k = 0; k < e.tag_count; ++k) {
    const TagEntry& t = scan.tags[e.first_tag + k];
    // The scan's own key number is replaced with its vocabulary position, which is what the
    // decoder looks up; the value follows as byte length and bytes.
    put_varint(*out[key], static_cast<uint64_t>(vocab.key_ids[t.key]));
    put_varint(*out[value], static_cast<uint64_t>(t.value.size()));
    out[value]->append(t.value);
  }
}

}  // namespace

void write_blocks(const ElementScan& scan, const VocabularyIds& vocab, bool delta_coordinates,
                  const ColumnStreams& out, std::string& opcodes, std::string& verbatim) {
  opcodes.reserve(scan.blocks.size());
  // These run over the whole input and are not reset per element: after a way ending in node 11, a
  // next way starting at 12 stores 1. Member references share last_mref whatever their type.
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0;
  int64_t last_way_id = 0, last_way_ts = 0, last_nd = 0;
  int64_t last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  for (const Block& b : scan.blocks) {
    opcodes.push_back(static_cast<char>(b.op));
    if (b.op == OP_VERBATIM) {
      // b.index counts in scan.verbatim here and in scan.elements for the other opcodes.
      const std::string_view text = scan.verbatim[b.index];
      put_varint(verbatim, static_cast<uint64_t>(text.size()));
      verbatim.append(text);
      continue;
    }
    const ElementRow& e = scan.elements[b.index];
    if (b.op == OP_NODE) {
      put_delta(*out[N_ID], e.id, last_node_id);
      put_varint(*out[N_VER], e.version);
      put_delta(*out[N_TS], e.ts, last_node_ts);
      if (delta_coordinates) {
        put_delta(*out[N_LAT], e.lat, last_lat);
        put_delta(*out[N_LON], e.lon, last_lon);
      } else {
        put_signed_varint(*out[N_LAT], e.lat);
        put_signed_varint(*out[N_LON], e.lon);
      }
      put_tags(out, scan, e, vocab, N_TAGCNT, N_TAGKEY, N_TAGVAL);
    } else if (b.op == OP_WAY) {
      put_delta(*out[W_ID], e.id, last_way_id);
      put_varint(*out[W_VER], e.version);
      put_delta(*out[W_TS], e.ts, last_way_ts);
      put_varint(*out[W_NDCNT], e.ref_count);
      for (uint64_t k = 0; k < e.ref_count; ++k) put_delta(*out[W_NDREF], scan.nds[e.first_ref + k], last_nd);
      put_tags(out, scan, e, vocab, W_TAGCNT, W_TAGKEY, W_TAGVAL);
    } else {
      put_delta(*out[R_ID], e.id, last_rel_id);
      put_varint(*out[R_VER], e.version);
      put_delta(*out[R_TS], e.ts, last_rel_ts);
      put_varint(*out[R_MEMCNT], e.ref_count);
      for (uint64_t k = 0; k < e.ref_count; ++k) {
        const MemberEntry& m = scan.members[e.first_ref + k];
        put_varint(*out[R_MEMTYPE], static_cast<uint64_t>(m.type));
        put_delta(*out[R_MEMREF], m.ref, last_mref);
        put_varint(*out[R_MEMROLE], static_cast<uint64_t>(vocab.role_ids[m.role]));
      }
      put_tags(out, scan, e, vocab, R_TAGCNT, R_TAGKEY, R_TAGVAL);
    }
  }
}

StreamSet write_row_major(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl) {
  std::string opcodes, nodes, ways, rels, verbatim;
  ColumnStreams streams;
  for (int c = 0; c < kColumnCount; ++c) {
    const Column kind = kind_of(static_cast<Column>(c));
    // The strings are filled through these pointers, so they may be moved into out only after
    // write_blocks returns.
    streams[c] = kind == N_ID ? &nodes : kind == W_ID ? &ways : &rels;
  }
  write_blocks(scan, vocab, /*delta_coordinates=*/false, streams, opcodes, verbatim);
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
