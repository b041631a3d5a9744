// Normalised predicates (matchers): one column's test of a cell, as zone pruning,
// bloom probes and row tests of the queryable layouts use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/pushdown/numbers.h"
#include "framework/pushdown/temporal_values.h"

namespace qz7::pushdown {

// Column types of the queryable layouts, as their meta records store them.
constexpr uint8_t T_TEXT = 0;
constexpr uint8_t T_INT = 1;
constexpr uint8_t T_DEC = 2;

// One column's test.
struct Matcher {
  // eq_json: the cell's JSON text, as the engine's JSON type writes it
  // (json::append_engine_json), equals text: what a column of JSON texts (an NDJSON
  // field whose values mix kinds) compares; only the scans of NDJSON cells make that
  // text, and no zone map or bloom filter rules it out.
  // temporal: the cell's value read as a date or timestamp of the field's type
  // (temporal_values.h temporal_value) lies within lo..hi, integers; a cell that does
  // not read so passes no test, and no zone map or bloom filter rules one out.
  // truth: the cell's value is a truth value of a BOOLEAN column (engine_boolean), 0
  // for false and 1 for true, within [lo, hi]; no zone map or bloom filter rules it
  // out.
  enum class Kind : uint8_t { range, frange, eq_text, eq_json, temporal, truth };
  Kind kind = Kind::range;
  size_t column = 0;
  // range and frange: inclusive bounds in the engine's order of numbers (compare), in
  // which NaN is above +infinity: a NaN upper bound admits NaN cells (a range open
  // above), a NaN lower bound admits only them.
  Num lo, hi;              // range: integers, or doubles such as +-inf and NaN; temporal: integers; truth: 0 or 1
  TemporalType moments;    // temporal: the field's type
  double flo = 0, fhi = 0;  // frange
  // eq_text: the text as Latin-1 bytes; never equal to a cell when it holds a character
  // above U+00FF (matchable false). probe: the text for the bloom filters, one "?" per
  // character above U+00FF.
  std::string text;
  bool matchable = true;
  std::string probe;

  // Whether one cell passes, read as its text: eq_text also takes the cell without one
  // layer of surrounding double quotes. A blank cell (empty, or "" alone) is a missing
  // value (NULL): no test takes it. eq_json takes none here.
  bool accepts(std::string_view cell) const;
  // Whether one cell passes, given by its value (a table read by its cell rule): eq_text
  // takes the value alone. An empty value is a missing value (NULL): no test takes it.
  bool accepts_value(std::string_view value) const;
};

// Whether no value that a zone map bounds (of a block, or of a file's blocks) lies in
// [lo, hi] in compare's order: its numbers lie in [zmin, zmax], and with maybe_nan it
// may hold NaN cells too, which no decimal zone map bounds.
bool zone_misses(const Num& zmin, const Num& zmax, bool maybe_nan, const Num& lo, const Num& hi);

}  // namespace qz7::pushdown
