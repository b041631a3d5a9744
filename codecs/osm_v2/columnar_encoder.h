// Writes the columnar stream set of the osm domain (columns.h) from a scanned
// document (codecs/osm/element_scan.h). Every number written is below 2^62 in
// magnitude, so every delta fits a 64-bit signed varint.
#pragma once

#include "codecs/osm/element_scan.h"
#include "codecs/osm/row_encoder.h"
#include "framework/support/stream_set.h"

namespace qz7::osm {

StreamSet write_columnar(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl);

}  // namespace qz7::osm
