#include "row_decoder.h"

#include "block_parser.h"

namespace qz7::osm {
namespace {

void read_tags(StreamCursor& c, const std::vector<std::string_view>& keys, std::vector<DecodedTag>& tags) {
  tags.clear();
  for (u128 n = c.varint(); n > 0; --n) {
    const u128 kid = c.varint();
    const u128 vlen = c.varint();
    const std::string_view value = checked_text(c.bytes(vlen));
    tags.push_back({vocab_entry(keys, kid), value});
  }
}

}  // namespace

std::string decode_row_major(const RowMajorInput& in, uint64_t max_output) {
  DecodeOutput out(max_output);
  StreamCursor nodes(in.nodes), ways(in.ways), rels(in.relations), verbatim(in.verbatim);
  i128 last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0;
  i128 last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  std::vector<DecodedTag> tags;
  std::vector<i128> nds;
  std::vector<DecodedMember> members;
  for (const char byte : in.opcodes) {
    const auto op = static_cast<uint8_t>(byte);
    if (op == OP_VERBATIM) {
      const u128 len = verbatim.varint();
      out.add_block(checked_text(verbatim.bytes(len)));
    } else if (op == OP_NODE) {
      last_node_id += nodes.signed_varint();
      const u128 version = nodes.varint();
      last_node_ts += nodes.signed_varint();
      const i128 lat = nodes.signed_varint();
      const i128 lon = nodes.signed_varint();
      read_tags(nodes, in.tag_keys, tags);
      add_node(out, last_node_id, version, last_node_ts, lat, lon, tags);
    } else if (op == OP_WAY) {
      last_way_id += ways.signed_varint();
      const u128 version = ways.varint();
      last_way_ts += ways.signed_varint();
      nds.clear();
      for (u128 n = ways.varint(); n > 0; --n) {
        last_nd += ways.signed_varint();
        nds.push_back(last_nd);
      }
      read_tags(ways, in.tag_keys, tags);
      add_way(out, last_way_id, version, last_way_ts, nds, tags);
    } else {
      last_rel_id += rels.signed_varint();
      const u128 version = rels.varint();
      last_rel_ts += rels.signed_varint();
      members.clear();
      for (u128 n = rels.varint(); n > 0; --n) {
        const u128 type = rels.varint();
        last_mref += rels.signed_varint();
        const u128 role = rels.varint();
        const uint8_t code = member_type(type);
        members.push_back({code, last_mref, vocab_entry(in.roles, role)});
      }
      read_tags(rels, in.tag_keys, tags);
      add_relation(out, last_rel_id, version, last_rel_ts, members, tags);
    }
  }
  out.finish(in.trailing_nl);
  return out.take();
}

}  // namespace qz7::osm
