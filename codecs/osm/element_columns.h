// The fields of the element records, in the order both OSM stream layouts write and
// read them. The columnar layout (codec_osm_v2) gives each its own stream; the
// row-major layout (row_encoder.h) writes the fields of each kind, in this order,
// into that kind's stream.
#pragma once

namespace qz7::osm {

enum Column : int {
  N_ID, N_VER, N_TS, N_LAT, N_LON, N_TAGCNT, N_TAGKEY, N_TAGVAL,
  W_ID, W_VER, W_TS, W_NDCNT, W_NDREF, W_TAGCNT, W_TAGKEY, W_TAGVAL,
  R_ID, R_VER, R_TS, R_MEMCNT, R_MEMTYPE, R_MEMREF, R_MEMROLE, R_TAGCNT, R_TAGKEY, R_TAGVAL,
  kColumnCount
};

// The element kind a column belongs to: its first column (N_ID, W_ID or R_ID).
constexpr Column kind_of(Column c) { return c < W_ID ? N_ID : c < R_ID ? W_ID : R_ID; }

}  // namespace qz7::osm
