// The line filter of a VCF region extract, on bytes.
//
// The source is split at LF and nowhere else; every line keeps its bytes (a CR before
// the LF, bytes that are not UTF-8, a last line without LF). A line that begins with
// "#" is a header line and always kept. Any other line is a data line: CHROM is the
// text before its first tab, POS the text from there to the next tab or to the end of
// the line. A data line is kept when CHROM equals the region's chromosome byte for
// byte and POS, read as the interpreter's int() reads bytes, lies within the
// region's inclusive bounds; a line without a tab or with a POS int() refuses is
// dropped, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pushdown/predicates.h"

namespace qz7::query {

using pushdown::Num;

struct Region {
  std::string chrom;  // the bytes CHROM must equal
  Num start, end;     // inclusive; start > end keeps no data line
};

// int(field) for bytes: ASCII white space (space, \t, \n, \v, \f, \r) around it, an
// optional sign, decimal digits with single underscores between digits. nullopt for
// anything else.
std::optional<Num> int_of_bytes(std::string_view field);

enum class LineFate { header, kept, dropped };

// The fate of one source line, its line end included.
LineFate line_fate(std::string_view line, const Region& region);

// Writes the kept lines of the file at in_path, in order and unchanged, to out_path
// (created or emptied). Returns the number of data lines kept. Reads and writes in
// pieces: memory is bounded by the longest line. Throws SysError on a failed read or
// write.
uint64_t filter_region_file(const std::string& in_path, const std::string& out_path, const Region& region);

}  // namespace qz7::query
