#include "columnar_encoder.h"

#include <array>
#include <string>

#include "columns.h"
#include "framework/support/varint.h"

namespace qz7::osm {
namespace {

struct Writer {
  std::array<std::string, kColumnCount> col;

  void tags(const ElementScan& scan, const ElementRow& e, const VocabularyIds& vocab, Column cnt, Column key,
            Column val) {
    put_varint(col[cnt], e.tag_count);
    for (uint64_t k = 0; k < e.tag_count; ++k) {
      const TagEntry& t = scan.tags[e.first_tag + k];
      put_varint(col[key], static_cast<uint64_t>(vocab.key_ids[t.key]));
      put_varint(col[val], static_cast<uint64_t>(t.value.size()));
      col[val].append(t.value);
    }
  }
};

// value - last as a signed varint into out; last becomes value.
void put_delta(std::string& out, int64_t value, int64_t& last) {
  put_signed_varint(out, value - last);
  last = value;
}

}  // namespace

StreamSet write_columnar(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl) {
  Writer w;
  std::string opcodes, verbatim;
  opcodes.reserve(scan.blocks.size());
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0;
  int64_t last_way_id = 0, last_way_ts = 0, last_nd = 0;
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
      put_delta(w.col[N_ID], e.id, last_node_id);
      put_varint(w.col[N_VER], e.version);
      put_delta(w.col[N_TS], e.ts, last_node_ts);
      put_delta(w.col[N_LAT], e.lat, last_lat);
      put_delta(w.col[N_LON], e.lon, last_lon);
      w.tags(scan, e, vocab, N_TAGCNT, N_TAGKEY, N_TAGVAL);
    } else if (b.op == OP_WAY) {
      put_delta(w.col[W_ID], e.id, last_way_id);
      put_varint(w.col[W_VER], e.version);
      put_delta(w.col[W_TS], e.ts, last_way_ts);
      put_varint(w.col[W_NDCNT], e.ref_count);
      for (uint64_t k = 0; k < e.ref_count; ++k) put_delta(w.col[W_NDREF], scan.nds[e.first_ref + k], last_nd);
      w.tags(scan, e, vocab, W_TAGCNT, W_TAGKEY, W_TAGVAL);
    } else {
      put_delta(w.col[R_ID], e.id, last_rel_id);
      put_varint(w.col[R_VER], e.version);
      put_delta(w.col[R_TS], e.ts, last_rel_ts);
      put_varint(w.col[R_MEMCNT], e.ref_count);
      for (uint64_t k = 0; k < e.ref_count; ++k) {
        const MemberEntry& m = scan.members[e.first_ref + k];
        put_varint(w.col[R_MEMTYPE], static_cast<uint64_t>(m.type));
        put_delta(w.col[R_MEMREF], m.ref, last_mref);
        put_varint(w.col[R_MEMROLE], static_cast<uint64_t>(vocab.role_ids[m.role]));
      }
      w.tags(scan, e, vocab, R_TAGCNT, R_TAGKEY, R_TAGVAL);
    }
  }
  StreamSet out;
  out.put("meta", std::string(1, trailing_nl ? '\1' : '\0'));
  out.put("opcodes", std::move(opcodes));
  out.put("tag_keys", vocab.tag_keys_block);
  out.put("roles", vocab.roles_block);
  out.put("verbatim", std::move(verbatim));
  for (int c = 0; c < kColumnCount; ++c) out.put(kColumnNames[c], std::move(w.col[c]));
  return out;
}

}  // namespace qz7::osm
