// Segment file names and the event details that name them.
//
// A segment file is "seg_", the segment id in decimal zero-padded to at least six
// digits, and ".qz7" (seg_000000.qz7, seg_1000000.qz7). Event details begin with the
// name of the file their event created: "<name>:<sha256>" for an append,
// "<name>:<sha256>:from=[<ids>]" for a compaction. Details are UTF-8 text; ":" never
// occurs in a name, a digest or an ids list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::table {

// The file name of a segment id given as its decimal digits (no sign).
std::string segment_file_name(std::string_view digits);

// True for a name of exactly the form seg_<six or more ASCII digits>.qz7: one path
// component, so joined to the table folder it names a file inside it. Names read from
// a manifest or a history are checked with this before any file is opened or removed.
bool is_segment_file_name(std::string_view name);

// The id text of a detail's first field (up to the first ":", the whole detail when
// it has none) when that field is seg_<id>.qz7 and <id> is an optional sign followed
// by ASCII digits; nullopt for every other field.
std::optional<std::string_view> detail_segment_id(std::string_view detail);

// The fields of a detail split at every ":" (an empty detail is one empty field).
std::vector<std::string_view> detail_fields(std::string_view detail);

// The ids list of a compact detail as JSON text: what follows the last "from=", with
// every "'" turned into '"'; nullopt when the detail holds no "from=".
std::optional<std::string> compacted_ids_text(std::string_view detail);

}  // namespace qz7::table
