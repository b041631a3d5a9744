#include "columnar_decoder.h"

#include "codecs/osm/block_parser.h"
#include "framework/support/errors.h"

namespace qz7::osm {
namespace {

// The column cursors; a column is looked up when it is first read.
class Columns {
 public:
  explicit Columns(const ColumnarInput& in) : in_(in) {}

  StreamCursor& operator[](Column c) {
    if (!opened_[c]) {
      if (!in_.columns[c]) throw KeyError(std::string(kColumnNames[c]));
      cursors_[c] = StreamCursor(*in_.columns[c]);
      opened_[c] = true;
    }
    return cursors_[c];
  }

  void read_tags(Column cnt, Column key, Column val, std::vector<DecodedTag>& tags) {
    tags.clear();
    for (u128 n = (*this)[cnt].varint(); n > 0; --n) {
      const u128 kid = (*this)[key].varint();
      StreamCursor& values = (*this)[val];
      const u128 vlen = values.varint();
      const std::string_view value = checked_text(values.bytes(vlen));
      tags.push_back({vocab_entry(in_.tag_keys, kid), value});
    }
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
  i128 last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0;
  i128 last_way_id = 0, last_way_ts = 0, last_nd = 0;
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
      last_node_id += col[N_ID].signed_varint();
      const u128 version = col[N_VER].varint();
      last_node_ts += col[N_TS].signed_varint();
      last_lat += col[N_LAT].signed_varint();
      last_lon += col[N_LON].signed_varint();
      col.read_tags(N_TAGCNT, N_TAGKEY, N_TAGVAL, tags);
      add_node(out, last_node_id, version, last_node_ts, last_lat, last_lon, tags);
    } else if (op == OP_WAY) {
      last_way_id += col[W_ID].signed_varint();
      const u128 version = col[W_VER].varint();
      last_way_ts += col[W_TS].signed_varint();
      nds.clear();
      for (u128 n = col[W_NDCNT].varint(); n > 0; --n) {
        last_nd += col[W_NDREF].signed_varint();
        nds.push_back(last_nd);
      }
      col.read_tags(W_TAGCNT, W_TAGKEY, W_TAGVAL, tags);
      add_way(out, last_way_id, version, last_way_ts, nds, tags);
    } else {
      last_rel_id += col[R_ID].signed_varint();
      const u128 version = col[R_VER].varint();
      last_rel_ts += col[R_TS].signed_varint();
      members.clear();
      for (u128 n = col[R_MEMCNT].varint(); n > 0; --n) {
        const u128 type = col[R_MEMTYPE].varint();
        last_mref += col[R_MEMREF].signed_varint();
        const u128 role = col[R_MEMROLE].varint();
        const uint8_t code = member_type(type);
        members.push_back({code, last_mref, vocab_entry(in.roles, role)});
      }
      col.read_tags(R_TAGCNT, R_TAGKEY, R_TAGVAL, tags);
      add_relation(out, last_rel_id, version, last_rel_ts, members, tags);
    }
  }
  out.finish(in.trailing_nl);
  return out.take();
}

}  // namespace qz7::osm
