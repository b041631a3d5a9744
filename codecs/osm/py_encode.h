// The encode road shared by CodecOSM.encode and ColumnarOSM.encode.
//
// Reads the file whole, decodes it as strict UTF-8, splits it into lines at "\n",
// applies max_lines as a slice bound, and scans the blocks (element_scan.h), all
// without the GIL. Then, holding the GIL, it adds this input's tag-key and role counts
// to the object's counters (one Counter.update each) and sets _tag_keys,
// _tag_key_dict, _roles and _role_dict from the counters' most_common() order (count,
// highest first; ties in order of first counting). Finally it writes the streams
// without the GIL and returns (stream dict, counts dict, represented bytes).
#pragma once

#include <pybind11/pybind11.h>

#include "codecs/osm/element_scan.h"
#include "codecs/osm/row_encoder.h"
#include "framework/support/stream_set.h"

namespace qz7::osm::py {

namespace py = pybind11;

using StreamWriter = StreamSet (*)(const ElementScan& scan, const VocabularyIds& vocab, bool trailing_nl);

// Errors: the interpreter's OSError for the file, UnicodeDecodeError for bytes that
// are not UTF-8, TypeError for a max_lines that is no slice bound, and whatever the
// counters raise. No element is ever an error.
py::tuple encode_document(py::handle self, py::handle input_path, py::handle max_lines, StreamWriter write);

}  // namespace qz7::osm::py
