// Segment file names and the event details that name them.
//
// A segment file is "seg_", the segment id in decimal zero-padded to at least six
// digits, and ".qz7" (seg_000000.qz7, seg_1000000.qz7). Event details begin with the
// name of the file their event created: "<name>:<sha256>" for an append,
// "<name>:<sha256>:from=[<ids>]" for a compaction. Details are UTF-8 text; ":" never
// occurs in a name, a digest or an ids list.
#pragma once

#include <sys/types.h>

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

// A batch handed to the table for sealing (by the live ingestion), kept in the table
// folder until a segment holds its lines: ".qz7batch.<pid>.<tag>.batch", pid the
// process that wrote it (as its own PID namespace numbers it), tag a word of its own
// (no "."). While a writer records it, it is named
// ".qz7batch.<pid>.<tag>.<segment file name>.batch" after the segment that holds its
// lines once the manifest is saved; the writer removes it after the save. Whether its
// writer still runs is told by the lock that writer holds on it (PendingBatch in
// segment_files.h), never by the pid in its name.
struct BatchName {
  std::string stem;     // ".qz7batch.<pid>.<tag>"
  std::string segment;  // the segment file name being recorded; empty while pending
  std::string file_name() const;
};

// The stem of a new batch of this process: ".qz7batch.<pid>.<tag>".
std::string batch_stem(std::string_view tag);

// The parts of a batch's file name; nullopt for every other name.
std::optional<BatchName> parse_batch_name(std::string_view name);

// The name of a table's manifest in its folder.
inline constexpr std::string_view kManifestName = "_manifest.json";

// True for a name that only a table writes in its folder: a segment file, a batch of
// the live ingestion (waiting to be sealed, being recorded, or a torn line's tail), the
// manifest's new copy while it is saved ("_manifest.json.tmp"). Other tools tell a
// table folder by these, or by a manifest that reads as a table's.
bool is_table_written_name(std::string_view name);

// The ids list of a compact detail as JSON text: what follows the last "from=", with
// every "'" turned into '"'; nullopt when the detail holds no "from=".
std::optional<std::string> compacted_ids_text(std::string_view detail);

}  // namespace qz7::table
