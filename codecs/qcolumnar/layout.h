// The queryable columnar layout (codec 7): constants, the parsed footer and its
// parsers.
//
// A stream set holds, in this order: "meta", "row_modes", "verbatim", "index",
// "blocks" and, optionally, "bloom".
//   meta:      varint nlines, byte trailing, varint dl, dl delimiter bytes, varints
//              ncols, rg, n_struct, nrg, then ncols column-type bytes; since cells are
//              read by their values, then the cell record: the three bytes "csv" and a
//              flags byte (CSV_HEADER, CSV_PLAIN_SPLIT, CSV_RECORDS). A meta without the record is
//              read as before (cells are their text); any other bytes after the types,
//              or a flag this reader does not know, make the meta unreadable.
//   row_modes: one byte per line, 1 structured, anything else verbatim (with
//              CSV_RECORDS, one byte per row or verbatim line: a row may take several
//              lines; nlines counts these bytes).
//   verbatim:  the verbatim lines joined by "\n".
//   index:     one entry per block, row-group major (block (g, c) is entry
//              g * ncols + c): varint clen, then the zone map of its column type
//              (T_INT: two signed varints, T_DEC: two little-endian doubles, others
//              nothing). Offsets are the running sum of the lengths. A table whose
//              cells are read by their values then records the type each column was
//              learnt to have when it was written (arrow_export::write_recorded_columns),
//              which readers before it ignore as they ignore any bytes after the last
//              entry.
//   blocks:    the column blocks back to back (block_codec.h).
//   bloom:     bloom.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pushdown/predicates.h"
#include "framework/support/varint.h"

namespace qz7::qcolumnar {

using qz7::i128;

// Column types (shared with every queryable layout and the predicates).
using pushdown::T_DEC;
using pushdown::T_INT;
using pushdown::T_TEXT;

// The number rules of cells and the predicates are the pushdown floor's, shared with
// the readers and front ends.
using pushdown::compare;
using pushdown::is_number_space;
using pushdown::Matcher;
using pushdown::Num;
using pushdown::parse_float;
using pushdown::parse_int_cell;
using pushdown::unquote;
using pushdown::within;

// Block tags.
constexpr uint8_t B_BLK_XZ = 0;
constexpr uint8_t B_BLK_ZSTD = 1;

// Largest decoded size of one block: exactly this many bytes are accepted.
constexpr uint64_t MAX_BLOCK_OUT = uint64_t{1} << 32;

// Largest output of a full decode (a multi-character delimiter can make a small
// stream set stand for far more bytes than it holds).
constexpr uint64_t MAX_DECODE_OUT = uint64_t{1} << 34;

// Codec defaults.
constexpr uint64_t DEFAULT_ROW_GROUP = 16384;
constexpr uint32_t BLOCK_PRESET = 6;

// The cell record after the column types: its tag, then one byte of flags.
inline constexpr std::string_view CSV_CELLS_TAG = "csv";
// Flag: the table's first record is its header row (its column names): its first line
// or, in a table of records (CSV_RECORDS), the lines of a record whose column names hold
// line breaks.
inline constexpr uint8_t CSV_HEADER = 0x01;
// Flag: lines are cut at every delimiter and a double quote is text like any other
// character (the plain split): a cell's value is its text without the CR of a CR LF
// line end.
inline constexpr uint8_t CSV_PLAIN_SPLIT = 0x02;
// Flag: a structured row is an RFC 4180 record, which may take several lines (a quoted
// field holding line breaks): a byte of "row_modes" stands for a row or one verbatim
// line, and a block payload's cells are cut at each "\n" outside double quotes (every
// cell holds an even number of them).
inline constexpr uint8_t CSV_RECORDS = 0x04;

// How the cells of a table are read.
//  - csv_values: a cell's value is what a SQL engine reading the CSV sees: the CR of a
//    CR LF line end is not part of the line's last cell, and (with quotes) a cell
//    enclosed in double quotes stands for the text between them with each doubled
//    quote made single. Comparisons, typing, zone maps, bloom filters, names and
//    answers use the value; the blocks keep the cell's bytes. Without it a cell's
//    value is its text.
//  - quotes: with csv_values, whether the quote rules apply: lines were cut into CSV
//    fields (the quote-aware split); false for the plain split (CSV_PLAIN_SPLIT), as
//    an engine reads a file with quoting turned off.
//  - records: rows are RFC 4180 records whose cells may hold line breaks (CSV_RECORDS);
//    payloads are cut into cells as payload_cells(.., records) says.
//  - header: the first structured row is the table's first record and holds the
//    column names (in a table written before a header row of several lines was a row,
//    such a header's first line is that row and its other lines are verbatim); it is
//    stored (so the bytes rebuild) but takes no part in typing, zone maps or
//    filters, and no query returns it.
struct CellRule {
  bool csv_values = false;
  bool header = false;
  bool quotes = true;
  bool records = false;
};

// The meta stream, parsed. Counts are below 2^70 as read; nothing is cross-checked.
struct Meta {
  u128 nlines = 0;
  uint8_t trailing = 0;   // the stored byte; non-zero means the input ends with "\n"
  std::string delim;      // Latin-1 bytes
  u128 ncols = 0;         // coltypes.size() == ncols once parsed
  u128 rg = 0;
  u128 n_struct = 0;
  u128 nrg = 0;
  std::vector<uint8_t> coltypes;
  CellRule cells;  // as the cell record says; the default when there is none
};

// The head every meta stream of the queryable layouts starts with: varint nlines,
// then the trailing byte as stored. Reads it at p and moves p past it; false (p then
// past nlines) when the trailing byte is missing. Varint errors as read_varint128's.
bool read_meta_head(std::string_view meta, size_t& p, u128& nlines, uint8_t& trailing);

// Appends that head: varint nlines, then 0x01 when the text ends with "\n", else 0x00.
void write_meta_head(std::string& out, uint64_t nlines, bool trailing);

// Parses meta. Throws ValueError: "truncated varint", "varint too long",
// "qcolumnar meta truncated", "qcolumnar meta delimiter truncated",
// "qcolumnar meta: column-type table truncated", "qcolumnar meta: unknown record
// after the column types" (bytes after the types other than the cell record with
// known flags). No allocation exceeds the bytes present.
Meta parse_meta(std::string_view meta);

// Writes meta in the layout above; with cells.csv_values the cell record follows the
// column types.
std::string write_meta(uint64_t nlines, bool trailing, std::string_view delim, uint64_t ncols, uint64_t rg,
                       uint64_t n_struct, uint64_t nrg, const std::vector<uint8_t>& coltypes,
                       CellRule cells = {});

enum class Zone : uint8_t { none, integer, decimal };

// One block of the grid.
struct IndexEntry {
  u128 off = 0;   // offset in "blocks": the sum of the earlier lengths
  u128 clen = 0;  // stored length, tag byte included
  Zone zone = Zone::none;
  i128 imin = 0, imax = 0;     // Zone::integer: -2^69 .. 2^69 - 1
  double dmin = 0, dmax = 0;   // Zone::decimal
};

// Parses index for a grid of nrg x ncols blocks typed by coltypes (one entry per
// column; a type other than T_INT and T_DEC has no zone map). Refuses a grid larger
// than the index has bytes before reading anything ("qcolumnar index: block grid
// exceeds index size"; the product is never formed in fixed width); a grid of no
// columns is empty whatever nrg says. Other errors: "truncated varint",
// "varint too long", "qcolumnar index: decimal zone map truncated". Bytes after the
// last entry are ignored.
std::vector<IndexEntry> parse_index(std::string_view index, u128 nrg, const std::vector<uint8_t>& coltypes,
                                    size_t* end = nullptr);

// The index parser of every queryable layout: a grid of nrg x ncols blocks whose
// column types are coltypes, with the errors parse_index describes under the
// prefix "<codec> index: ". A column at or past coltypes.size() is IndexError
// "list index out of range" once its entry is reached (after its clen is read).
// end, when given, is set to the offset just past the last entry.
std::vector<IndexEntry> parse_index_grid(std::string_view index, u128 nrg, u128 ncols,
                                         const std::vector<uint8_t>& coltypes, std::string_view codec,
                                         size_t* end = nullptr);

// The stored bytes of a block: the entry's range of the "blocks" stream, cut short
// where the stream ends (empty when it starts past the end).
std::string_view block_range(std::string_view blocks, const IndexEntry& e);

// True when nrg * ncols exceeds limit (exactly, without overflow).
bool grid_exceeds(u128 nrg, u128 ncols, u128 limit);

// The rows a verbatim stream holds that no scan tests: its lines (joined by "\n") that
// are not blank (empty once the CR of a CR LF line end is dropped).
uint64_t verbatim_rows(std::string_view verbatim);

// Reads a signed varint whose zigzag form is below 2^70.
i128 read_signed_varint128(std::string_view buf, size_t& pos);

}  // namespace qz7::qcolumnar
