// Which parts of a queryable container on disk carry no check of their own: the
// streams and column blocks whose damage a reader could not tell, because they were
// written before every part carried a checksum (or stored unchanged).
//
// Plain C++, reading only headers: the directory, the meta and index streams and
// the first bytes of each stream and block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/container/directory_check.h"
#include "framework/container/directory_file.h"
#include "framework/support/file_io.h"
#include "readers/common/footer.h"

namespace qz7::readers {

// The stream directory of a queryable container, checked before anything in it is
// used: its checksum (or that it was written before directories carried one), and
// that it holds the streams its codec writes, each once and under the backend the
// codec writes it with: "blocks" stored, every other stream under the one backend
// (xz, zstd or stored) of the archive.
struct CheckedDirectory {
  std::vector<container::StreamRef> refs;
  container::DirectoryCheck state = container::DirectoryCheck::unchecked;
};

// The stream set rules above on refs. ContainerError "damaged archive: ..." naming
// the stream (twice, unknown, backend not its codec's); MissingStream for a stream
// the codec always writes.
void check_stream_set(Kind kind, const std::vector<container::StreamRef>& refs);

// The directory at offset 5 of the container in file (size bytes; path names it in
// errors), walked as index_directory walks it, its checksum verified
// (container::check_directory_file) and its streams checked (check_stream_set).
CheckedDirectory checked_directory(const InputFile& file, uint64_t size, Kind kind, const std::string& path);

// The same for a container held in memory (the whole file, trailer included).
CheckedDirectory checked_directory(std::string_view blob, Kind kind);

// What of a checked directory no checksum covers, as the readers tell it ("the stream
// directory", "the stream directory and the streams meta, index"): the directory of
// an archive written before it carried one, and streams other than "blocks" that are
// stored (a stored payload carries no check of its own). Empty when every part is
// covered.
std::string unchecked_text(const CheckedDirectory& dir);

struct UncheckedParts {
  uint64_t blocks = 0;            // column blocks the index lists
  uint64_t unchecked_blocks = 0;  // of them, those without a check
  // Streams other than "blocks" that are stored or whose payload carries no check,
  // in directory order, each name once.
  std::vector<std::string> streams;
  bool directory = false;  // the directory carries no checksum

  bool any() const { return unchecked_blocks > 0 || !streams.empty() || directory; }
};

// The unchecked parts of the container of kind in file (path names it in errors),
// its meta and index decoded under ceiling. A block is checked when its own payload
// carries a check (a stored "blocks" stream) or when the "blocks" payload does
// (a compressed one); without a "blocks" stream no block is. Errors: those of the
// directory walk and checks (checked_directory) and the stream reads
// (container/directory_file.h), the footer parsers' errors.
UncheckedParts unchecked_parts(const InputFile& file, Kind kind, uint64_t ceiling, const std::string& path);

// What the records a queryable container keeps verbatim (its "verbatim" stream) cost a
// reader, per byte of the decoded stream: a reader holds them whole to answer any scan
// (the stream, its copy in the footer, and the records' cells and values made of it),
// measured at about four and a half times the stream.
inline constexpr uint64_t VERBATIM_COST = 5;

// Refuses an archive whose records kept verbatim would take a reader past the budget
// in force (memory.h budget_in_force), before they are decoded whole: ContainerError
// "not enough memory to search <name> within the <budget>: ...". ref is the
// "verbatim" stream and payload its stored bytes; the size it decodes to is read from
// its xz index or zstd frame header, else told by decoding it a piece at a time, no
// further than that share of the budget. ContainerError for damaged data.
void check_verbatim_room(const container::StreamRef& ref, std::string_view payload, const std::string& name);

}  // namespace qz7::readers
