// The queryable NDJSON stream set (codec 8): seven streams, always all present, in
// this order, and an eighth, "tails", when it is needed.
//   meta:      varint nlines, byte trailing, varints ncols, rg, n_struct, nrg, then
//              ncols column-type bytes (T_TEXT, T_INT, T_DEC). No delimiter field.
//              Since columns are named by their paths, then the path record: the five
//              bytes "paths", varint ncols and each column's path as varint length and
//              Latin-1 bytes (field_paths). A meta without the record names its
//              columns by "paths" alone; other bytes after the types are ignored.
//   template:  varint count (ncols + 1), then each segment of the modal template as
//              varint length and Latin-1 bytes.
//   paths:     varint count (ncols), then each column's field name (its key alone,
//              field_name) the same way.
//   row_modes: one byte per line, 1 structured, 2 and up structured with a last
//              segment of "tails" (see there), anything else verbatim.
//   verbatim:  the verbatim lines joined by "\n".
//   index:     the queryable columnar index: per block, row-group major, varint clen
//              and the zone map of its column type.
//   blocks:    the column blocks back to back; block (g, c) holds the cells of column
//              c of the structured lines of row group g, joined by "\n".
//   tails:     present only when some structured line ends otherwise than the template
//              (a record before the closing bracket of a JSON array, a line without
//              the CR of the others): the last segments of those lines as a counted
//              text list. Row mode 2 + k marks a structured line whose last segment is
//              item k; a row mode of 2 or more without such an item is verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/qcolumnar/layout.h"
#include "framework/support/varint.h"

namespace qz7::qjson {

using qcolumnar::IndexEntry;
using qcolumnar::T_DEC;
using qcolumnar::T_INT;
using qcolumnar::T_TEXT;

// The stream names in their order.
inline constexpr const char* kStreamNames[] = {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"};

// The tag of the path record after the column types.
inline constexpr std::string_view PATHS_TAG = "paths";

// The meta stream, parsed. Counts are below 2^70 as read; coltypes holds ncols types.
struct Meta {
  u128 nlines = 0;
  uint8_t trailing = 0;
  u128 ncols = 0;
  u128 rg = 0;
  u128 n_struct = 0;
  u128 nrg = 0;
  std::vector<uint8_t> coltypes;
  // The path of every column, as the path record holds them; nullopt for a meta
  // written before paths were recorded.
  std::optional<std::vector<std::string>> paths;
};

// Parses meta. ValueError "truncated varint" / "varint too long" for a bad count,
// IndexError "index out of range" when the trailing byte is missing, ValueError
// "qjson meta: column-type table truncated" when fewer than ncols type bytes follow.
// After the types comes nothing or the path record: one that does not hold exactly one
// path per column and nothing after them is ValueError "qjson meta: damaged path
// record", any other byte there "qjson meta: unknown record after the column types".
Meta parse_meta(std::string_view meta);

// Writes meta; with paths (one per column), the path record follows the types.
std::string write_meta(uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct, uint64_t nrg,
                       const std::vector<uint8_t>& coltypes, const std::vector<std::string>* paths = nullptr);

// The names the columns are shown and taken by: the meta's paths when it records them,
// else the names of the "paths" stream (parse_texts and its errors).
std::vector<std::string> column_names(const Meta& meta, std::string_view paths_stream);

// The text a key (or a path of keys) written between quotes spells, as a JSON reader
// reads the record: its escapes decoded ("caf\u00e9" is café, as UTF-8); written as it
// is when it holds no escape or no JSON string could hold it. The name a column of the
// records has (the stored bytes keep the key as written).
std::string key_text(std::string_view written);

// column_names, each name the text its keys spell (key_text): the names of the
// columns of the records, which records kept verbatim name the same way.
std::vector<std::string> record_names(const Meta& meta, std::string_view paths_stream);

// Parses a counted text list (the template and paths streams): a text whose length
// runs past the end is cut there, and the position still moves by the length, so a
// following length fails as "truncated varint". The count is never trusted for an
// allocation. The views point into data.
std::vector<std::string_view> parse_texts(std::string_view data);

// Writes a counted text list.
std::string write_texts(const std::vector<std::string_view>& texts);
std::string write_texts(const std::vector<std::string>& texts);

// Parses index for nrg row groups of ncols columns whose types are coltypes (a column
// at or past coltypes.size() is IndexError "list index out of range" once it is
// reached). A grid of no columns is empty whatever nrg says; a grid of more blocks
// than index has bytes is refused before reading ("qjson index: block grid exceeds
// index size"). Other errors: "truncated varint", "varint too long",
// "qjson index: decimal zone map truncated". Bytes after the last entry are ignored.
std::vector<IndexEntry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes);

// The queryable columnar meta of the same table (delimiter ","), which the columnar
// query runs on: it reads only the counts and the column types, so the column count
// is that of the types present. The trailing byte is kept as stored.
std::string columnar_meta(const Meta& m);

// A message of the columnar query in this codec's words: the prefixes "qcolumnar: "
// and "qcolumnar index: " become "qjson: " and "qjson index: "; any other message
// stays as it is.
std::string own_message(std::string_view msg);

}  // namespace qz7::qjson
